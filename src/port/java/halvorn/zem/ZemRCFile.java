package halvorn.zem;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import javax.crypto.Cipher;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * Stored host passwords of the user, in "~/.zemrc": a line "ZEMRC1", then one
 * line per host: the host, a tab and the base-64 of IV and AES-GCM cipher text
 * of the password, the host being the associated data (a password opens only
 * for its own host). The AES key is 32 random bytes in "~/.zemrc.key". Both
 * files are 0600 and owned by the user, else refused.
 *
 * ZemRCFile level zemrc_write: reads host and password, stores them; output none.
 * ZemRCFile level zemrc_read: reads the host and an empty message; writes the password.
 * Exit code 0 on success, 1 on failure (also: no password stored), 2 on a bad command line.
 */
public final class ZemRCFile {
    private static final String HEADER = "ZEMRC1";
    private static final int MAX_PASSWORD = 39;

    private ZemRCFile() {}

    public static void main(String[] args) {
        if (args.length != 2) {
            System.err.println("usage: ZemRCFile level zemrc_write|zemrc_read");
            System.exit(2);
        }
        boolean trace = Msg.trace(args[0]);
        int rc = 1;
        try {
            InputStream in = new BufferedInputStream(System.in);
            Path home = Paths.get(System.getProperty("user.home"));
            switch (args[1]) {
                case "zemrc_write": {
                    byte[] host = Msg.need(in);
                    byte[] pw = Msg.need(in);
                    try {
                        store(home, host, pw);
                    } finally {
                        Msg.wipe(pw);
                    }
                    rc = 0;
                    break;
                }
                case "zemrc_read": {
                    byte[] host = Msg.need(in);
                    Msg.need(in);
                    byte[] pw = lookup(home, host);
                    if (pw != null) {
                        OutputStream out = new BufferedOutputStream(System.out);
                        Msg.write(out, pw);
                        Msg.wipe(pw);
                        rc = 0;
                    } else if (trace) {
                        System.err.println("ZemRCFile: no password stored for the host");
                    }
                    break;
                }
                default:
                    System.err.println("ZemRCFile: unknown operation " + args[1]);
                    System.exit(2);
            }
        } catch (Exception e) {
            System.err.println("ZemRCFile " + args[1] + " failed: " + e.getMessage());
            rc = 1;
        }
        System.exit(rc);
    }

    private static String checkHost(byte[] host) throws IOException {
        String h = new String(host, StandardCharsets.UTF_8);
        if (h.isEmpty() || h.length() > 255) throw new IOException("bad host name");
        for (int i = 0; i < h.length(); i++) {
            char c = h.charAt(i);
            if (c <= ' ' || c == 0x7f) throw new IOException("bad host name");
        }
        return h;
    }

    private static byte[] key(Path home, boolean create) throws Exception {
        Path kf = home.resolve(".zemrc.key");
        if (!Files.exists(kf, LinkOption.NOFOLLOW_LINKS)) {
            if (!create) return null;
            byte[] k = new byte[32];
            new SecureRandom().nextBytes(k);
            Path tmp = Files.createTempFile(home, ".zemrc.key", ".tmp",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            try {
                Files.write(tmp, k);
                Files.move(tmp, kf, StandardCopyOption.ATOMIC_MOVE);
            } finally {
                Files.deleteIfExists(tmp);
            }
            Msg.wipe(k);
        }
        Msg.checkSecret(kf);
        byte[] k = Files.readAllBytes(kf);
        if (k.length != 32) throw new IOException(kf + ": damaged key file");
        return k;
    }

    private static List<String> lines(Path rc) throws IOException {
        List<String> out = new ArrayList<>();
        if (!Files.exists(rc, LinkOption.NOFOLLOW_LINKS)) return out;
        Msg.checkSecret(rc);
        List<String> all = Files.readAllLines(rc, StandardCharsets.UTF_8);
        if (all.isEmpty() || !all.get(0).equals(HEADER)) throw new IOException(rc + ": not a password file");
        for (int i = 1; i < all.size(); i++) {
            if (!all.get(i).isEmpty()) out.add(all.get(i));
        }
        return out;
    }

    @SuppressWarnings("try")
    private static void store(Path home, byte[] hostBytes, byte[] pw) throws Exception {
        String host = checkHost(hostBytes);
        if (pw.length > MAX_PASSWORD) throw new IOException("password too long");
        Path rc = home.resolve(".zemrc");
        Path lockf = home.resolve(".zemrc.lock");
        Set<OpenOption> opts = new HashSet<>();
        opts.add(StandardOpenOption.CREATE);
        opts.add(StandardOpenOption.WRITE);
        opts.add(LinkOption.NOFOLLOW_LINKS);
        try (FileChannel lc = FileChannel.open(lockf, opts,
                     PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
             FileLock lock = lc.lock()) {
            byte[] k = key(home, true);
            byte[] iv = new byte[12];
            new SecureRandom().nextBytes(iv);
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(k, "AES"), new GCMParameterSpec(128, iv));
            Msg.wipe(k);
            c.updateAAD(hostBytes);
            byte[] ct = c.doFinal(pw);
            ByteBuffer bb = ByteBuffer.allocate(iv.length + ct.length).put(iv).put(ct);
            String entry = host + "\t" + Base64.getEncoder().encodeToString(bb.array());

            List<String> keep = new ArrayList<>();
            keep.add(HEADER);
            for (String l : lines(rc)) {
                if (!l.startsWith(host + "\t")) keep.add(l);
            }
            keep.add(entry);
            Path tmp = Files.createTempFile(home, ".zemrc", ".tmp",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            try {
                Files.write(tmp, keep, StandardCharsets.UTF_8);
                Files.move(tmp, rc, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } finally {
                Files.deleteIfExists(tmp);
            }
        }
    }

    private static byte[] lookup(Path home, byte[] hostBytes) throws Exception {
        String host = checkHost(hostBytes);
        Path rc = home.resolve(".zemrc");
        for (String l : lines(rc)) {
            if (!l.startsWith(host + "\t")) continue;
            byte[] blob = Base64.getDecoder().decode(l.substring(host.length() + 1));
            if (blob.length < 12 + 16) throw new IOException(rc + ": damaged entry");
            byte[] k = key(home, false);
            if (k == null) throw new IOException("no key for the password file");
            Cipher c = Cipher.getInstance("AES/GCM/NoPadding");
            c.init(Cipher.DECRYPT_MODE, new SecretKeySpec(k, "AES"),
                    new GCMParameterSpec(128, Arrays.copyOfRange(blob, 0, 12)));
            Msg.wipe(k);
            c.updateAAD(hostBytes);
            return c.doFinal(blob, 12, blob.length - 12);
        }
        return null;
    }
}
