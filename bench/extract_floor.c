/* The floor of the extraction benchmark: the least a single-threaded program
 * must do to unpack a ".kzt" archive.  It reads the whole archive into
 * memory, inflates it with a 1 MiB output buffer, and writes each member's
 * data with plain write() calls straight from that buffer (one call per
 * piece of a member that the buffer holds), creating directory levels as
 * they are first needed.  No checks beyond what keeps it correct on a sound
 * archive.
 *
 * Usage: extract_floor ARCHIVE DEST
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define OUT_SIZE (1u << 20)

static unsigned long be32(const unsigned char* p) {
    return ((unsigned long)p[0] << 24) | ((unsigned long)p[1] << 16) | ((unsigned long)p[2] << 8) | p[3];
}

static void die(const char* what) {
    fprintf(stderr, "extract_floor: %s\n", what);
    exit(1);
}

/* mkdir -p of path[0, len), skipping the work when it is the last one made. */
static void make_levels(const char* path, size_t len) {
    static char last[2048];
    static size_t lastLen = (size_t)-1;
    char buf[2048];
    size_t i;
    if (len == lastLen && memcmp(path, last, len) == 0) return;
    memcpy(buf, path, len);
    buf[len] = '\0';
    for (i = 1; i <= len; ++i) {
        if (i < len && buf[i] != '/') continue;
        buf[i] = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) die("mkdir");
        if (i < len) buf[i] = '/';
    }
    memcpy(last, path, len);
    lastLen = len;
}

static int open_member(const char* dest, const unsigned char* h) {
    char path[2048];
    size_t n = (size_t)snprintf(path, sizeof path, "%s/", dest);
    size_t plen = strnlen((const char*)h + 345, 155);
    if (plen > 0) {
        memcpy(path + n, h + 345, plen);
        n += plen;
        make_levels(path, n);
        path[n++] = '/';
    }
    size_t nlen = strnlen((const char*)h, 100);
    memcpy(path + n, h, nlen);
    path[n + nlen] = '\0';
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) die("open");
    return fd;
}

static void write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) die("usage: extract_floor ARCHIVE DEST");
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) die("cannot open the archive");
    unsigned char* archive = malloc((size_t)st.st_size);
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t r = read(in, archive + got, (size_t)st.st_size - got);
        if (r <= 0) die("read");
        got += (size_t)r;
    }
    close(in);
    mkdir(argv[2], 0755);

    size_t pos = 8 + be32(archive + 4);
    pos += 4 + be32(archive + pos);

    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) die("inflateInit");
    z.next_in = archive + pos;
    z.avail_in = (uInt)(got - pos);

    unsigned char* out = malloc(OUT_SIZE);
    size_t have = 0;          /* bytes in out */
    unsigned long data = 0;   /* member bytes still to write */
    unsigned long pad = 0;    /* padding bytes still to skip */
    int fd = -1;
    int done = 0;
    while (!done) {
        z.next_out = out + have;
        z.avail_out = (uInt)(OUT_SIZE - have);
        int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) done = 1;
        else if (r != Z_OK) die("inflate");
        have = OUT_SIZE - z.avail_out;
        size_t at = 0;
        for (;;) {
            if (data > 0) {
                size_t n = have - at < data ? have - at : data;
                if (n == 0) break;
                write_all(fd, out + at, n);
                at += n;
                data -= n;
                if (data == 0) {
                    close(fd);
                    fd = -1;
                }
                continue;
            }
            if (pad > 0) {
                size_t n = have - at < pad ? have - at : pad;
                if (n == 0) break;
                at += n;
                pad -= n;
                continue;
            }
            if (have - at < 512) break;
            const unsigned char* h = out + at;
            unsigned long size = 0;
            for (int i = 0; i < 11; ++i)
                if (h[124 + i] >= '0' && h[124 + i] <= '7') size = size * 8 + (h[124 + i] - '0');
            fd = open_member(argv[2], h);
            at += 512;
            data = size;
            pad = (512 - size % 512) % 512;
            if (size == 0) {
                close(fd);
                fd = -1;
            }
        }
        memmove(out, out + at, have - at);
        have -= at;
    }
    inflateEnd(&z);
    return 0;
}
