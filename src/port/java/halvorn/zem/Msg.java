package halvorn.zem;

import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.Arrays;
import java.util.Set;

/** Pipe messages: 5 decimal digits giving the byte count, then the bytes. */
final class Msg {
    static final int MAX = 99999;

    private Msg() {}

    /** One message, or null at a clean end of input before its first byte. */
    static byte[] read(InputStream in) throws IOException {
        byte[] head = new byte[5];
        int got = 0;
        while (got < 5) {
            int n = in.read(head, got, 5 - got);
            if (n < 0) {
                if (got == 0) return null;
                throw new EOFException("short message length");
            }
            got += n;
        }
        int len = 0;
        for (byte b : head) {
            if (b < '0' || b > '9') throw new IOException("bad message length");
            len = len * 10 + (b - '0');
        }
        byte[] body = new byte[len];
        got = 0;
        while (got < len) {
            int n = in.read(body, got, len - got);
            if (n < 0) throw new EOFException("short message");
            got += n;
        }
        return body;
    }

    /** A message that must be there. */
    static byte[] need(InputStream in) throws IOException {
        byte[] m = read(in);
        if (m == null) throw new EOFException("missing message");
        return m;
    }

    static void write(OutputStream out, byte[] body) throws IOException {
        if (body.length > MAX) throw new IOException("message too large");
        out.write(String.format("%05d", body.length).getBytes(StandardCharsets.US_ASCII));
        out.write(body);
        out.flush();
    }

    static void wipe(byte[] b) {
        if (b != null) Arrays.fill(b, (byte) 0);
    }

    static String text(byte[] b) {
        return new String(b, StandardCharsets.UTF_8);
    }

    /** Refuses a secret file that is a link, not regular, not ours or open to group or others. */
    static void checkSecret(Path p) throws IOException {
        PosixFileAttributes a = Files.readAttributes(p, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!a.isRegularFile()) throw new IOException(p + ": not a regular file");
        String me = System.getProperty("user.name");
        if (!a.owner().getName().equals(me)) throw new IOException(p + ": not owned by " + me);
        Set<PosixFilePermission> perms = a.permissions();
        for (PosixFilePermission q : perms) {
            switch (q) {
                case OWNER_READ:
                case OWNER_WRITE:
                    break;
                default:
                    throw new IOException(p + ": access for others than its owner (mode must be 0600)");
            }
        }
    }

    static boolean trace(String level) {
        return level != null && !level.equals("0");
    }
}
