package halvorn.zem;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;
import javax.crypto.Cipher;
import javax.crypto.KeyAgreement;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * Key pairs and password encryption between a client and the start-up daemon.
 * X25519 key agreement; the AES-256 key is SHA-256 over a label, the shared
 * secret, the client's public key and the daemon's public key; the password
 * travels as AES-GCM: 12-byte IV, then the cipher text with its tag.
 *
 * IDNP level makekey: writes the public key, then the private key.
 * IDNP level encrypt: reads own public, own private, the daemon's public key
 *   and the plaintext; writes the encrypted password.
 * IDNP level decrypt: reads own public, own private, the client's public key
 *   and the encrypted password; writes the plaintext.
 * Exit code 0 on success, 1 on failure, 2 on a bad command line.
 */
public final class IDNP {
    private static final byte[] LABEL = "halvorn.zem.IDNP.1".getBytes(StandardCharsets.US_ASCII);
    private static final int IV_LEN = 12;
    private static final int TAG_BITS = 128;

    private IDNP() {}

    public static void main(String[] args) {
        if (args.length != 2) {
            System.err.println("usage: IDNP level makekey|encrypt|decrypt");
            System.exit(2);
        }
        boolean trace = Msg.trace(args[0]);
        int rc;
        try {
            InputStream in = new BufferedInputStream(System.in);
            OutputStream out = new BufferedOutputStream(System.out);
            switch (args[1]) {
                case "makekey":
                    makekey(out);
                    break;
                case "encrypt":
                    encrypt(in, out);
                    break;
                case "decrypt":
                    decrypt(in, out);
                    break;
                default:
                    System.err.println("IDNP: unknown operation " + args[1]);
                    System.exit(2);
            }
            out.flush();
            rc = 0;
        } catch (Exception e) {
            if (trace) System.err.println("IDNP " + args[1] + " failed: " + e.getMessage());
            rc = 1;
        }
        System.exit(rc);
    }

    private static void makekey(OutputStream out) throws Exception {
        KeyPair kp = KeyPairGenerator.getInstance("X25519").generateKeyPair();
        Msg.write(out, kp.getPublic().getEncoded());
        byte[] priv = kp.getPrivate().getEncoded();
        Msg.write(out, priv);
        Msg.wipe(priv);
    }

    private static SecretKeySpec sessionKey(byte[] ownPriv, byte[] peerPub, byte[] clientPub, byte[] daemonPub)
            throws Exception {
        KeyFactory kf = KeyFactory.getInstance("X25519");
        PrivateKey priv = kf.generatePrivate(new PKCS8EncodedKeySpec(ownPriv));
        PublicKey pub = kf.generatePublic(new X509EncodedKeySpec(peerPub));
        KeyAgreement ka = KeyAgreement.getInstance("X25519");
        ka.init(priv);
        ka.doPhase(pub, true);
        byte[] secret = ka.generateSecret();
        MessageDigest md = MessageDigest.getInstance("SHA-256");
        md.update(LABEL);
        md.update(secret);
        md.update(clientPub);
        md.update(daemonPub);
        byte[] k = md.digest();
        Msg.wipe(secret);
        SecretKeySpec key = new SecretKeySpec(k, "AES");
        Msg.wipe(k);
        return key;
    }

    private static void encrypt(InputStream in, OutputStream out) throws Exception {
        byte[] ownPub = Msg.need(in);
        byte[] ownPriv = Msg.need(in);
        byte[] peerPub = Msg.need(in);
        byte[] plain = Msg.need(in);
        try {
            SecretKeySpec key = sessionKey(ownPriv, peerPub, ownPub, peerPub);
            byte[] iv = new byte[IV_LEN];
            new SecureRandom().nextBytes(iv);
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.ENCRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, iv));
            byte[] ct = c.doFinal(plain);
            byte[] msg = new byte[IV_LEN + ct.length];
            System.arraycopy(iv, 0, msg, 0, IV_LEN);
            System.arraycopy(ct, 0, msg, IV_LEN, ct.length);
            Msg.write(out, msg);
        } finally {
            Msg.wipe(ownPriv);
            Msg.wipe(plain);
        }
    }

    private static void decrypt(InputStream in, OutputStream out) throws Exception {
        byte[] ownPub = Msg.need(in);
        byte[] ownPriv = Msg.need(in);
        byte[] clientPub = Msg.need(in);
        byte[] enc = Msg.need(in);
        byte[] plain = null;
        try {
            if (enc.length < IV_LEN + TAG_BITS / 8) throw new IllegalArgumentException("encrypted password too short");
            SecretKeySpec key = sessionKey(ownPriv, clientPub, clientPub, ownPub);
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.DECRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, Arrays.copyOfRange(enc, 0, IV_LEN)));
            plain = c.doFinal(enc, IV_LEN, enc.length - IV_LEN);
            Msg.write(out, plain);
        } finally {
            Msg.wipe(ownPriv);
            Msg.wipe(plain);
        }
    }
}
