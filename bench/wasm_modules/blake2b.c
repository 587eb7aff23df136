/* BLAKE2b-512 of the value, as lowercase hex (marker "blake2b"; the first
 * argument, when given, is the digest length in bytes, 1 to 64). Written
 * from the description in RFC 7693. */
#define MARKERS "[\"blake2b\"]"
#include "kivo_module.h"

/* Sets the starting chain value and also fills v[8..15] on every compression. */
static const uint64_t IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
/* Row r gives the order in which message words feed the eight G calls of round r. */
static const unsigned char SIGMA[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                            {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                            {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                            {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                            {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                            {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                            {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                            {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                            {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                            {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                            {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

static uint64_t ror64(uint64_t x, int n) { return x >> n | x << (64 - n); }

/* A macro rather than a function, so a, b, c and d index compress's local v directly; it expands
   to several statements and is only used as a full statement. */
#define G(a, b, c, d, x, y)      \
  v[a] = v[a] + v[b] + (x);      \
  v[d] = ror64(v[d] ^ v[a], 32); \
  v[c] = v[c] + v[d];            \
  v[b] = ror64(v[b] ^ v[c], 24); \
  v[a] = v[a] + v[b] + (y);      \
  v[d] = ror64(v[d] ^ v[a], 16); \
  v[c] = v[c] + v[d];            \
  v[b] = ror64(v[b] ^ v[c], 63);

/* t is the number of input bytes consumed up to and including this block, and last flags the final
   block. */
static void compress(uint64_t h[8], const unsigned char* p, uint64_t t, int last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    uint64_t w = 0;
    /* Assembles each word from bytes 7 down to 0, which reads it little-endian. */
    for (int b = 7; b >= 0; --b) w = w << 8 | p[8 * i + b];
    m[i] = w;
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = IV[i];
  }
  /* Only the low word of the byte counter is mixed in; v[13] keeps its IV value. */
  v[12] ^= t;
  /* Inverting v[14] sets the final block apart from a middle block with the same bytes and
     counter. */
  if (last) v[14] = ~v[14];
  for (int r = 0; r < 12; ++r) {
    const unsigned char* s = SIGMA[r];
    G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out) {
  (void)marker;
  size_t outlen = 64;
  if (arg0_len) {
    outlen = 0;
    /* Reads the argument as decimal digits, so "32" gives 32 and an empty argument keeps the
       default of 64. */
    for (size_t i = 0; i < arg0_len; ++i) outlen = outlen * 10 + (size_t)(arg0[i] - '0');
    if (outlen < 1 || outlen > 64) {
      puts_(out, "digest length must be 1 to 64");
      return 1;
    }
  }
  uint64_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = IV[i];
  /* Mixes the requested length into the state before any block is compressed, so the length
     changes the whole computation and not only how many bytes are printed. */
  h[0] ^= 0x01010000ULL ^ outlen;
  size_t i = 0;
  /* The strict > holds back the last block, even a full one, for the final call: n=256 compresses
     one block with t=128, then the remaining 128 bytes with last set; n=0 compresses one zero
     block with t=0. */
  while (n - i > 128) {
    compress(h, in + i, i + 128, 0);
    i += 128;
  }
  unsigned char last[128];
  kfill(last, 0, sizeof last);
  /* The tail is copied into the zeroed buffer, so the unused bytes of the final block are zero. */
  if (n - i) kcopy(last, in + i, n - i);
  compress(h, last, n, 1);
  unsigned char digest[64];
  /* Emits each state word low byte first; put_hex prints only the first outlen bytes. */
  for (int j = 0; j < 64; ++j) digest[j] = (unsigned char)(h[j / 8] >> (8 * (j % 8)));
  put_hex(out, digest, outlen);
  return 0;
}
