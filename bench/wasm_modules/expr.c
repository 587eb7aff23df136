/* An integer expression evaluator (marker "expr"): decimal and 0x numbers,
 * + - * / % << >> & | ^ with C's precedence, unary - and ~, parentheses
 * (nested at most 200 deep), and min(a, b), max(a, b), abs(a). Arithmetic
 * wraps at 64 bits; dividing by zero is an error. */
#define MARKERS "[\"expr\"]"
#include "kivo_module.h"

/* p is the read cursor, end is one past the input, error holds the first error message or null,
   and depth counts the parentheses open at the cursor. */
struct parser {
  const unsigned char *p, *end;
  const char* error;
  int depth;
};

/* Only space, newline and tab are skipped; any other byte stops the scan. */
static void skip(struct parser* ps) {
  while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\n' || *ps->p == '\t')) ++ps->p;
}

static int64_t binary(struct parser* ps, int min_prec);

/* Parses a number, a unary operator applied to another primary, a parenthesised expression, or a
   min, max or abs call; when error is already set it returns 0 at once, so the first message is
   kept. */
static int64_t primary(struct parser* ps) {
  skip(ps);
  if (ps->error || ps->p >= ps->end) {
    if (!ps->error) ps->error = "unexpected end";
    return 0;
  }
  unsigned char c = *ps->p;
  if (c == '-' || c == '~') {
    ++ps->p;
    int64_t v = primary(ps);
    /* Negation goes through uint64_t, so negating the most negative value wraps back to itself. */
    return c == '-' ? (int64_t)(0 - (uint64_t)v) : ~v;
  }
  if (c == '(') {
    /* Only parentheses raise depth; nested function calls and unary operators do not. */
    if (++ps->depth > 200) {
      ps->error = "nested too deep";
      return 0;
    }
    ++ps->p;
    int64_t v = binary(ps, 0);
    skip(ps);
    if (ps->p >= ps->end || *ps->p != ')') {
      if (!ps->error) ps->error = "expected )";
      return 0;
    }
    ++ps->p;
    --ps->depth;
    return v;
  }
  if (c >= '0' && c <= '9') {
    uint64_t v = 0;
    /* The | 32 folds 'X' to 'x', so 0X10 also reads as 16; the length check guards the read of
       p[1]. */
    if (c == '0' && ps->end - ps->p > 1 && (ps->p[1] | 32) == 'x') {
      ps->p += 2;
      int d;
      while (ps->p < ps->end && (d = hexval(*ps->p)) >= 0) {
        v = v * 16 + (uint64_t)d;
        ++ps->p;
      }
    } else {
      while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') v = v * 10 + (uint64_t)(*ps->p++ - '0');
    }
    /* Literals wrap modulo 2^64, so 0xFFFFFFFFFFFFFFFF evaluates to -1. */
    return (int64_t)v;
  }
  const unsigned char* name = ps->p;
  while (ps->p < ps->end && (*ps->p | 32) >= 'a' && (*ps->p | 32) <= 'z') ++ps->p;
  size_t len = (size_t)(ps->p - name);
  int fn = len == 3 && name[0] == 'm' && name[1] == 'i' && name[2] == 'n'   ? 1
           : len == 3 && name[0] == 'm' && name[1] == 'a' && name[2] == 'x' ? 2
           : len == 3 && name[0] == 'a' && name[1] == 'b' && name[2] == 's' ? 3
                                                                            : 0;
  skip(ps);
  /* This also catches any byte that starts no primary: the name is empty, fn is 0, and the error
     is "unexpected character". */
  if (!fn || ps->p >= ps->end || *ps->p != '(') {
    ps->error = "unexpected character";
    return 0;
  }
  ++ps->p;
  int64_t a = binary(ps, 0), b = 0;
  skip(ps);
  /* abs takes one argument, so the comma and second operand are parsed only for min and max. */
  if (fn != 3) {
    if (ps->p >= ps->end || *ps->p != ',') {
      if (!ps->error) ps->error = "expected ,";
      return 0;
    }
    ++ps->p;
    b = binary(ps, 0);
    skip(ps);
  }
  if (ps->p >= ps->end || *ps->p != ')') {
    if (!ps->error) ps->error = "expected )";
    return 0;
  }
  ++ps->p;
  /* abs negates through uint64_t, so abs of the most negative value wraps instead of overflowing. */
  return fn == 1 ? (a < b ? a : b) : fn == 2 ? (a > b ? a : b) : (a < 0 ? (int64_t)(0 - (uint64_t)a) : a);
}

/* Precedence of the operator at p (0: none) and its length. */
static int operator_at(const struct parser* ps, int* len) {
  if (ps->p >= ps->end) return 0;
  unsigned char c = ps->p[0], d = ps->end - ps->p > 1 ? ps->p[1] : 0;
  *len = 1;
  /* The levels follow C's order from | (1) up to * / % (6); a lone < or > is no operator, so "1<2"
     ends the expression and run reports "unexpected character". */
  switch (c) {
    case '|':
      return 1;
    case '^':
      return 2;
    case '&':
      return 3;
    case '<':
      if (d == '<') {
        *len = 2;
        return 4;
      }
      return 0;
    case '>':
      if (d == '>') {
        *len = 2;
        return 4;
      }
      return 0;
    case '+':
    case '-':
      return 5;
    case '*':
    case '/':
    case '%':
      return 6;
    default:
      return 0;
  }
}

/* Precedence climbing: the right operand takes only operators that bind tighter than prec, so
   equal levels group to the left: in 10-3-2 the inner call returns 3 at the second '-', giving 7
   and then 5. */
static int64_t binary(struct parser* ps, int min_prec) {
  int64_t left = primary(ps);
  for (;;) {
    skip(ps);
    int len = 0, prec = operator_at(ps, &len);
    /* Stopping once error is set keeps a failed operand from being combined further. */
    if (!prec || prec <= min_prec || ps->error) return left;
    unsigned char op = *ps->p;
    ps->p += len;
    int64_t right = binary(ps, prec);
    uint64_t l = (uint64_t)left, r = (uint64_t)right;
    switch (op) {
      case '|':
        left = (int64_t)(l | r);
        break;
      case '^':
        left = (int64_t)(l ^ r);
        break;
      case '&':
        left = (int64_t)(l & r);
        break;
      case '<':
        /* Shift counts are masked to 0..63, so 1 << 64 gives 1 and not an undefined shift. */
        left = (int64_t)(l << (r & 63));
        break;
      case '>':
        left = left >> (r & 63);
        break;
      case '+':
        left = (int64_t)(l + r);
        break;
      case '-':
        left = (int64_t)(l - r);
        break;
      case '*':
        left = (int64_t)(l * r);
        break;
      /* Only '/' and '%' reach this branch. */
      default:
        if (right == 0) {
          ps->error = "division by zero";
          return 0;
        }
        /* INT64_MIN / -1 would overflow in C, so the quotient is taken by wrapping negation, and
           any remainder by -1 is 0. */
        if (right == -1) {
          left = op == '/' ? (int64_t)(0 - l) : 0;
        } else {
          left = op == '/' ? left / right : left % right;
        }
    }
  }
}

static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out) {
  (void)marker;
  (void)arg0;
  (void)arg0_len;
  /* Takes the value text as the expression; the marker and argument are not used. */
  struct parser ps = {in, in + n, 0, 0};
  int64_t v = binary(&ps, 0);
  skip(&ps);
  /* Input left over after a complete expression, such as "1 2", is an error. */
  if (!ps.error && ps.p != ps.end) ps.error = "unexpected character";
  if (ps.error) {
    puts_(out, ps.error);
    return 1;
  }
  if (v < 0) putc_(out, '-');
  /* Prints the magnitude through uint64_t so the most negative value comes out as its full 19
     digits after the '-'. */
  put_u64(out, v < 0 ? 0 - (uint64_t)v : (uint64_t)v);
  return 0;
}
