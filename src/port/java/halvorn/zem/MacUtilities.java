package halvorn.zem;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.Base64;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * Signed messages and trusted-client tokens, HMAC-SHA-256.
 *
 * A signed message is "ZSM1.<issued ms>.<b64url message>.<b64url mac>", the
 * MAC taken with the key text over everything before its last dot. The engine
 * post-processes what -m writes (reversal and an exclusive or with one of its
 * bytes, see unmask); -r undoes that before checking.
 *
 * MacUtilities -m: per request reads key and message, writes the signed message.
 * MacUtilities -r: per request reads key, signed message and a maximum age in
 *   milliseconds (0: none), writes the message; a bad one ends the class with
 *   exit code 3.
 * MacUtilities -c: reads the router port, the token and a maximum age in
 *   milliseconds; exit code 0 when the token is valid, else 1.
 * MacUtilities -t: reads the router port and a user name, writes a token.
 * Tokens: "ZEMTRUSTCLIENT.<issued ms>.<b64url user>.<b64url mac>", the MAC
 * taken over the text before the last dot and the port, with the key of the
 * installation's "etc/sso.key" (0600, made by -t when missing).
 */
public final class MacUtilities {
    static final String SIGNED_TAG = "ZSM1";
    static final String TOKEN_TAG = "ZEMTRUSTCLIENT";  // 14 characters
    private static final long SKEW_MS = 60000;

    private MacUtilities() {}

    public static void main(String[] args) {
        if (args.length != 1) {
            System.err.println("usage: MacUtilities -m|-r|-c|-t");
            System.exit(2);
        }
        InputStream in = new BufferedInputStream(System.in);
        OutputStream out = new BufferedOutputStream(System.out);
        int rc;
        try {
            switch (args[0]) {
                case "-m":
                    rc = signLoop(in, out);
                    break;
                case "-r":
                    rc = readLoop(in, out);
                    break;
                case "-c":
                    rc = checkToken(in) ? 0 : 1;
                    break;
                case "-t":
                    rc = makeToken(in, out);
                    break;
                default:
                    System.err.println("MacUtilities: unknown option " + args[0]);
                    rc = 2;
            }
        } catch (Exception e) {
            System.err.println("MacUtilities " + args[0] + " failed: " + e.getMessage());
            rc = 1;
        }
        System.exit(rc);
    }

    private static byte[] hmac(byte[] key, byte[] data) throws Exception {
        Mac m = Mac.getInstance("HmacSHA256");
        // An empty key is not allowed by the provider; one zero byte is the same HMAC key.
        m.init(new SecretKeySpec(key.length == 0 ? new byte[1] : key, "HmacSHA256"));
        return m.doFinal(data);
    }

    private static String b64(byte[] b) {
        return Base64.getUrlEncoder().withoutPadding().encodeToString(b);
    }

    private static byte[] unb64(String s) {
        return Base64.getUrlDecoder().decode(s);
    }

    static byte[] sign(byte[] key, byte[] msg, long now) throws Exception {
        String head = SIGNED_TAG + "." + now + "." + b64(msg);
        byte[] h = head.getBytes(StandardCharsets.US_ASCII);
        return (head + "." + b64(hmac(key, h))).getBytes(StandardCharsets.US_ASCII);
    }

    /** Undoes the engine's post-processing: exclusive or with the byte at len/2, then reversal. */
    static byte[] unmask(byte[] s) {
        int n = s.length;
        byte[] r = new byte[n];
        if (n == 0) return r;
        int p = n / 2;
        int k = s[p] & 0xff;
        for (int i = 0; i < n; i++) {
            int c = s[i] & 0xff;
            int b = (i == p || (c ^ k) < 0x20) ? c : (c ^ k);
            r[n - 1 - i] = (byte) b;
        }
        return r;
    }

    /** The message of a checked signed message, or null. */
    static byte[] verify(byte[] key, byte[] signed, long maxAge, long now) throws Exception {
        String s = new String(unmask(signed), StandardCharsets.US_ASCII);
        int last = s.lastIndexOf('.');
        if (last < 0) return null;
        String head = s.substring(0, last);
        String[] parts = head.split("\\.", -1);
        if (parts.length != 3 || !parts[0].equals(SIGNED_TAG)) return null;
        byte[] want = hmac(key, head.getBytes(StandardCharsets.US_ASCII));
        byte[] got;
        try {
            got = unb64(s.substring(last + 1));
        } catch (IllegalArgumentException e) {
            return null;
        }
        if (!MessageDigest.isEqual(want, got)) return null;
        long issued;
        try {
            issued = Long.parseLong(parts[1]);
        } catch (NumberFormatException e) {
            return null;
        }
        if (issued > now + SKEW_MS) return null;
        if (maxAge > 0 && now - issued > maxAge) return null;
        try {
            return unb64(parts[2]);
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    private static int signLoop(InputStream in, OutputStream out) throws Exception {
        for (;;) {
            byte[] key = Msg.read(in);
            if (key == null) return 0;
            byte[] msg = Msg.need(in);
            byte[] signed = sign(key, msg, System.currentTimeMillis());
            Msg.wipe(key);
            Msg.write(out, signed);
        }
    }

    /** A decimal maximum; -1 when it is not a number, Long.MAX_VALUE beyond that. */
    private static long number(byte[] b) {
        try {
            long v = Long.parseUnsignedLong(Msg.text(b).trim());
            return v < 0 ? Long.MAX_VALUE : v;
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    private static int readLoop(InputStream in, OutputStream out) throws Exception {
        for (;;) {
            byte[] key = Msg.read(in);
            if (key == null) return 0;
            byte[] signed = Msg.need(in);
            long max = number(Msg.need(in));
            byte[] msg = max < 0 ? null : verify(key, signed, max, System.currentTimeMillis());
            Msg.wipe(key);
            if (msg == null) {
                System.err.println("MacUtilities: signed message refused");
                return 3;
            }
            Msg.write(out, msg);
        }
    }

    /** The installation directory: the parent of the directory that holds this class archive. */
    private static Path home() throws Exception {
        Path jar = Paths.get(MacUtilities.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        Path lib = jar.getParent();
        if (lib == null || lib.getParent() == null) throw new IOException("installation directory unknown");
        return lib.getParent();
    }

    private static byte[] ssoKey(boolean create) throws Exception {
        Path kf = home().resolve("etc").resolve("sso.key");
        if (!Files.exists(kf, LinkOption.NOFOLLOW_LINKS)) {
            if (!create) return null;
            byte[] k = new byte[32];
            new SecureRandom().nextBytes(k);
            Files.write(kf, k, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
            Files.setPosixFilePermissions(kf, PosixFilePermissions.fromString("rw-------"));
            Msg.wipe(k);
        }
        Msg.checkSecret(kf);
        byte[] k = Files.readAllBytes(kf);
        if (k.length != 32) throw new IOException(kf + ": damaged key file");
        return k;
    }

    private static byte[] tokenMac(byte[] key, String head, String port) throws Exception {
        return hmac(key, (head + "|" + port).getBytes(StandardCharsets.US_ASCII));
    }

    private static boolean checkToken(InputStream in) throws Exception {
        String port = Msg.text(Msg.need(in)).trim();
        String token = Msg.text(Msg.need(in));
        long max = number(Msg.need(in));
        if (max < 0 || !token.startsWith(TOKEN_TAG + ".")) return false;
        int last = token.lastIndexOf('.');
        String head = token.substring(0, last);
        String[] parts = head.split("\\.", -1);
        if (parts.length != 3) return false;
        byte[] key = ssoKey(false);
        if (key == null) return false;
        byte[] want = tokenMac(key, head, port);
        Msg.wipe(key);
        byte[] got;
        long issued;
        try {
            got = unb64(token.substring(last + 1));
            issued = Long.parseLong(parts[1]);
            unb64(parts[2]);
        } catch (IllegalArgumentException e) {
            return false;
        }
        if (!MessageDigest.isEqual(want, got)) return false;
        long now = System.currentTimeMillis();
        if (issued > now + SKEW_MS) return false;
        return max == 0 || now - issued <= max;
    }

    private static int makeToken(InputStream in, OutputStream out) throws Exception {
        String port = Msg.text(Msg.need(in)).trim();
        byte[] user = Msg.need(in);
        String head = TOKEN_TAG + "." + System.currentTimeMillis() + "." + b64(user);
        byte[] key = ssoKey(true);
        String token = head + "." + b64(tokenMac(key, head, port));
        Msg.wipe(key);
        Msg.write(out, token.getBytes(StandardCharsets.US_ASCII));
        return 0;
    }
}
