/* bare_inflate FILE: zlib's own ceiling for the packed-stream benchmark.
 *
 * The plainest fast loop over zlib: raw inflate (windowBits -15) and zlib's crc32, with 1 MiB
 * input and output buffers, writing to standard output with write(2). It reads a gzip member's
 * fixed header and optional name, checks the trailer, and nothing else. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#define CHUNK (1u << 20)

static unsigned char in[CHUNK], out[CHUNK];

static void die(const char *what) {
    fprintf(stderr, "bare_inflate: %s\n", what);
    exit(1);
}

static void write_all(const unsigned char *p, size_t n) {
    while (n) {
        ssize_t k = write(1, p, n);
        if (k <= 0) die("write failed");
        p += k;
        n -= (size_t)k;
    }
}

int main(int argc, char **argv) {
    if (argc != 2) die("usage: bare_inflate FILE");
    FILE *f = fopen(argv[1], "rb");
    if (!f) die("cannot open input");
    setvbuf(f, NULL, _IONBF, 0);
    size_t have = fread(in, 1, CHUNK, f);
    if (have < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) die("not a gzip member");
    size_t pos = 10;
    if (in[3] & 8) {
        while (pos < have && in[pos]) pos++;
        pos++;
    }
    z_stream s;
    memset(&s, 0, sizeof s);
    if (inflateInit2(&s, -15) != Z_OK) die("inflateInit2");
    s.next_in = in + pos;
    s.avail_in = (uInt)(have - pos);
    unsigned long crc = crc32(0L, Z_NULL, 0), total = 0;
    int ret;
    do {
        if (s.avail_in == 0) {
            have = fread(in, 1, CHUNK, f);
            if (have == 0) die("unexpected end of input");
            s.next_in = in;
            s.avail_in = (uInt)have;
        }
        s.next_out = out;
        s.avail_out = CHUNK;
        ret = inflate(&s, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) die("invalid data");
        size_t n = CHUNK - s.avail_out;
        crc = crc32(crc, out, (uInt)n);
        total += n;
        write_all(out, n);
    } while (ret != Z_STREAM_END);
    /* The trailer: in the buffer, or partly in the next read. */
    unsigned char trailer[8];
    size_t t = s.avail_in < 8 ? s.avail_in : 8;
    memcpy(trailer, s.next_in, t);
    if (t < 8 && fread(trailer + t, 1, 8 - t, f) != 8 - t) die("unexpected end of input");
    unsigned long want_crc = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | (unsigned long)trailer[3] << 24;
    unsigned long want_len = trailer[4] | trailer[5] << 8 | trailer[6] << 16 | (unsigned long)trailer[7] << 24;
    if (want_crc != crc || want_len != (total & 0xffffffffUL)) die("crc or length error");
    inflateEnd(&s);
    fclose(f);
    return 0;
}
