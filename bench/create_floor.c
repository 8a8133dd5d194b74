/* The floor of the creation benchmark: the least a single-threaded program
 * must do to make the compressed stream of a ".kzt" archive.  It reads the
 * uncompressed member stream whole into memory, deflates it in one call with
 * the archive's parameters (level 9, deflate, 15-bit window, memory level 9,
 * default strategy) and writes the result.  The bytes it writes are, by the
 * format, the compressed data of the archive.
 *
 * Usage: create_floor MEMBERS OUT
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static void die(const char* what) {
    fprintf(stderr, "create_floor: %s\n", what);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 3) die("usage: create_floor MEMBERS OUT");
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) die("cannot open the member stream");
    size_t size = (size_t)st.st_size, got = 0;
    unsigned char* data = malloc(size + 1);
    if (data == NULL) die("out of memory");
    while (got < size) {
        ssize_t n = read(in, data + got, size - got);
        if (n <= 0) die("read");
        got += (size_t)n;
    }
    close(in);

    z_stream z = {0};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    uLong bound = deflateBound(&z, size);
    unsigned char* out = malloc(bound);
    if (out == NULL) die("out of memory");
    z.next_in = data;
    z.avail_in = (uInt)size;
    z.next_out = out;
    z.avail_out = (uInt)bound;
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
    size_t produced = z.total_out;
    deflateEnd(&z);

    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create the output");
    for (size_t done = 0; done < produced;) {
        ssize_t n = write(fd, out + done, produced - done);
        if (n <= 0) die("write");
        done += (size_t)n;
    }
    close(fd);
    return 0;
}
