/* An LZ77 compressor in the manner of LZ4's block format (marker "lz"):
 * sequences of a token (literal count, match length - 4), literals and a
 * 16-bit offset, matches found through a 4096-entry hash of 4-byte
 * prefixes. The result is decompressed again and checked; the marker
 * answers "<input bytes> -> <compressed bytes>, fnv <hash of the block>". */
#define MARKERS "[\"lz\"]"
#include "kivo_module.h"

#define HASH_BITS 12
#define MIN_MATCH 4

static uint32_t read32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint32_t hash4(uint32_t v) { return (v * 2654435761u) >> (32 - HASH_BITS); }

static unsigned char* put_len(unsigned char* o, size_t n) {
  while (n >= 255) {
    *o++ = 255;
    n -= 255;
  }
  *o++ = (unsigned char)n;
  return o;
}

static unsigned char* sequence(unsigned char* o, const unsigned char* lit, size_t nlit, size_t off,
                               size_t mlen) {
  unsigned char* token = o++;
  *token = (unsigned char)((nlit >= 15 ? 15 : nlit) << 4);
  if (nlit >= 15) o = put_len(o, nlit - 15);
  kcopy(o, lit, nlit);
  o += nlit;
  if (mlen) {
    *o++ = (unsigned char)off;
    *o++ = (unsigned char)(off >> 8);
    size_t m = mlen - MIN_MATCH;
    *token |= (unsigned char)(m >= 15 ? 15 : m);
    if (m >= 15) o = put_len(o, m - 15);
  }
  return o;
}

static size_t compress(const unsigned char* in, size_t n, unsigned char* out) {
  uint32_t* table = kalloc(sizeof(uint32_t) << HASH_BITS);
  kfill(table, 0, sizeof(uint32_t) << HASH_BITS);
  unsigned char* o = out;
  size_t anchor = 0, i = 0;
  // The last 12 bytes are always literals, as in the format this follows.
  while (n >= 12 && i + 12 <= n) {
    uint32_t v = read32(in + i);
    uint32_t h = hash4(v);
    size_t cand = table[h];
    table[h] = (uint32_t)i + 1;
    if (cand && i - (cand - 1) < 65536 && read32(in + cand - 1) == v) {
      size_t from = cand - 1, len = MIN_MATCH;
      while (i + len + 5 < n && in[from + len] == in[i + len]) ++len;
      o = sequence(o, in + anchor, i - anchor, i - from, len);
      i += len;
      anchor = i;
    } else {
      ++i;
    }
  }
  return (size_t)(sequence(o, in + anchor, n - anchor, 0, 0) - out);
}

static size_t get_len(const unsigned char** p, size_t n) {
  if (n != 15) return n;
  unsigned char b;
  do {
    b = *(*p)++;
    n += b;
  } while (b == 255);
  return n;
}

static size_t decompress(const unsigned char* in, size_t n, unsigned char* out) {
  const unsigned char *p = in, *end = in + n;
  unsigned char* o = out;
  while (p < end) {
    unsigned char token = *p++;
    size_t nlit = get_len(&p, token >> 4);
    kcopy(o, p, nlit);
    o += nlit;
    p += nlit;
    if (p >= end) break;
    size_t off = (size_t)p[0] | (size_t)p[1] << 8;
    p += 2;
    size_t mlen = get_len(&p, token & 15) + MIN_MATCH;
    for (size_t k = 0; k < mlen; ++k, ++o) *o = *(o - off);  // overlapping copies repeat
  }
  return (size_t)(o - out);
}

static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out) {
  (void)marker;
  (void)arg0;
  (void)arg0_len;
  unsigned char* block = kalloc(n + n / 255 + 16);
  size_t size = compress(in, n, block);
  unsigned char* back = kalloc(n + 1);
  size_t m = decompress(block, size, back);
  size_t same = 0;
  while (same < n && same < m && back[same] == in[same]) ++same;
  if (m != n || same != n) {
    puts_(out, "round trip failed");
    return 1;
  }
  uint32_t fnv = 2166136261u;
  for (size_t i = 0; i < size; ++i) fnv = (fnv ^ block[i]) * 16777619u;
  put_u64(out, n);
  puts_(out, " -> ");
  put_u64(out, size);
  puts_(out, ", fnv ");
  put_u64(out, fnv);
  return 0;
}
