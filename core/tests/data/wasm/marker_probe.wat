;; A marker module following the calling convention. "upper" upper-cases the
;; value text; "probe" picks a behaviour by the first letter of its first
;; argument (a..o below) and otherwise echoes its input back as the value.
(module
  (memory (export "memory") 2)
  (data (i32.const 16) "\"value\":\"")              ;; 9 bytes
  (data (i32.const 32) "],\"marker\":\"")           ;; 12 bytes
  (data (i32.const 48) "{\"value\":\"")             ;; 10 bytes
  (data (i32.const 128) "[\"upper\",\"probe\"]")    ;; 17 bytes
  (data (i32.const 160) "{\"value\":[1,2.5,\"x\"]}") ;; 21 bytes
  (data (i32.const 192) "{\"error\":\"bad\"}")      ;; 15 bytes
  (data (i32.const 224) "{\"error\":5,\"value\":1}") ;; 21 bytes
  (data (i32.const 256) "[1]")                      ;; 3 bytes
  (data (i32.const 272) "\22\ff\22")                ;; 3 bytes, not UTF-8
  (data (i32.const 288) "{\"value\":")              ;; 9 bytes
  (data (i32.const 320) "{\"value\":\"grown\"}")    ;; 17 bytes
  (data (i32.const 352) "{\"value\":0}")            ;; 11 bytes

  ;; Calls of kivo_apply made on this instance.
  (global $calls (mut i32) (i32.const 0))

  (func $pack (param $ptr i32) (param $len i32) (result i64)
    (i64.or (i64.shl (i64.extend_i32_u (local.get $ptr)) (i64.const 32))
            (i64.extend_i32_u (local.get $len))))

  (func (export "kivo_markers") (result i64)
    (call $pack (i32.const 128) (i32.const 17)))

  ;; The input always goes to 1024; an input that does not fit makes the
  ;; host's copy fail.
  (func (export "kivo_alloc") (param $n i32) (result i32)
    (i32.const 1024))

  (func $eq (param $a i32) (param $b i32) (param $m i32) (result i32)
    (block $ne
      (loop $l
        (if (i32.eqz (local.get $m)) (then (return (i32.const 1))))
        (br_if $ne (i32.ne (i32.load8_u (local.get $a)) (i32.load8_u (local.get $b))))
        (local.set $a (i32.add (local.get $a) (i32.const 1)))
        (local.set $b (i32.add (local.get $b) (i32.const 1)))
        (local.set $m (i32.sub (local.get $m) (i32.const 1)))
        (br $l)))
    (i32.const 0))

  ;; Address just past the first occurrence of [pat, pat+m) in [p, p+n), or 0.
  (func $find (param $p i32) (param $n i32) (param $pat i32) (param $m i32) (result i32)
    (local $i i32) (local $last i32)
    (local.set $last (i32.sub (i32.add (local.get $p) (local.get $n)) (local.get $m)))
    (local.set $i (local.get $p))
    (block $none
      (loop $scan
        (br_if $none (i32.gt_u (local.get $i) (local.get $last)))
        (if (call $eq (local.get $i) (local.get $pat) (local.get $m))
          (then (return (i32.add (local.get $i) (local.get $m)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.const 0))

  ;; Grows memory so that [0, end) is inside it.
  (func $reserve (param $end i32)
    (local $have i32)
    (local.set $have (i32.shl (memory.size) (i32.const 16)))
    (if (i32.gt_u (local.get $end) (local.get $have))
      (then
        (drop (memory.grow
          (i32.shr_u (i32.add (i32.sub (local.get $end) (local.get $have)) (i32.const 65535))
                     (i32.const 16)))))))

  ;; {"value":<input>}
  (func $echo (param $p i32) (param $n i32) (result i64)
    (local $out i32)
    (local.set $out (i32.add (local.get $p) (local.get $n)))
    (call $reserve (i32.add (local.get $out) (i32.add (local.get $n) (i32.const 16))))
    (memory.copy (local.get $out) (i32.const 288) (i32.const 9))
    (memory.copy (i32.add (local.get $out) (i32.const 9)) (local.get $p) (local.get $n))
    (i32.store8 (i32.add (local.get $out) (i32.add (local.get $n) (i32.const 9))) (i32.const 125))
    (call $pack (local.get $out) (i32.add (local.get $n) (i32.const 10))))

  ;; {"value":"<value text upper-cased>"}; escapes are copied unchanged.
  (func $upper (param $p i32) (param $n i32) (result i64)
    (local $i i32) (local $end i32) (local $out i32) (local $o i32) (local $c i32)
    (local.set $i (call $find (local.get $p) (local.get $n) (i32.const 16) (i32.const 9)))
    (local.set $end (i32.sub (i32.add (local.get $p) (local.get $n)) (i32.const 2)))
    (local.set $out (i32.add (local.get $p) (local.get $n)))
    (call $reserve (i32.add (local.get $out) (i32.add (local.get $n) (i32.const 16))))
    (memory.copy (local.get $out) (i32.const 48) (i32.const 10))
    (local.set $o (i32.add (local.get $out) (i32.const 10)))
    (block $done
      (loop $l
        (br_if $done (i32.ge_u (local.get $i) (local.get $end)))
        (local.set $c (i32.load8_u (local.get $i)))
        (if (i32.eq (local.get $c) (i32.const 92))
          (then
            (i32.store8 (local.get $o) (local.get $c))
            (local.set $o (i32.add (local.get $o) (i32.const 1)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (local.set $c (i32.load8_u (local.get $i))))
          (else
            (if (i32.lt_u (i32.sub (local.get $c) (i32.const 97)) (i32.const 26))
              (then (local.set $c (i32.sub (local.get $c) (i32.const 32)))))))
        (i32.store8 (local.get $o) (local.get $c))
        (local.set $o (i32.add (local.get $o) (i32.const 1)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (i32.store16 (local.get $o) (i32.const 0x7D22))
    (call $pack (local.get $out) (i32.add (i32.sub (local.get $o) (local.get $out)) (i32.const 2))))

  (func $spin (loop $l (br $l)))
  (func $recurse (call $recurse))

  (func $probe (param $p i32) (param $n i32) (result i64)
    (local $k i32)
    ;; The input starts with {"args":[" so offset 10 is the first argument's
    ;; first letter.
    (local.set $k (i32.load8_u offset=10 (local.get $p)))
    (if (i32.eq (local.get $k) (i32.const 97))  ;; a: a list value
      (then (return (call $pack (i32.const 160) (i32.const 21)))))
    (if (i32.eq (local.get $k) (i32.const 98))  ;; b: an error
      (then (return (call $pack (i32.const 192) (i32.const 15)))))
    (if (i32.eq (local.get $k) (i32.const 99))  ;; c: non-string error and a value
      (then (return (call $pack (i32.const 224) (i32.const 21)))))
    (if (i32.eq (local.get $k) (i32.const 100))  ;; d: not an object
      (then (return (call $pack (i32.const 256) (i32.const 3)))))
    (if (i32.eq (local.get $k) (i32.const 101))  ;; e: zero length
      (then (return (call $pack (i32.const 16) (i32.const 0)))))
    (if (i32.eq (local.get $k) (i32.const 102))  ;; f: pointer past memory
      (then (return (call $pack (i32.const 0xFFFFFF00) (i32.const 16)))))
    (if (i32.eq (local.get $k) (i32.const 103))  ;; g: invalid UTF-8
      (then (return (call $pack (i32.const 272) (i32.const 3)))))
    (if (i32.eq (local.get $k) (i32.const 104))  ;; h: truncated JSON
      (then (return (call $pack (i32.const 288) (i32.const 9)))))
    (if (i32.eq (local.get $k) (i32.const 105))  ;; i: endless loop
      (then (call $spin)))
    (if (i32.eq (local.get $k) (i32.const 106))  ;; j: endless recursion
      (then (call $recurse)))
    (if (i32.eq (local.get $k) (i32.const 107))  ;; k: grow memory to the cap
      (then
        (block $full
          (loop $l
            (br_if $full (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
            (br $l)))
        (return (call $pack (i32.const 320) (i32.const 17)))))
    (if (i32.eq (local.get $k) (i32.const 108))  ;; l: length over the limit
      (then (return (call $pack (i32.const 160) (i32.const 262145)))))
    (if (i32.eq (local.get $k) (i32.const 109))  ;; m: trap
      (then unreachable))
    (if (i32.eq (local.get $k) (i32.const 110))  ;; n: store past memory
      (then (i32.store (i32.const 0xFFFFFFF0) (i32.const 1))))
    (if (i32.eq (local.get $k) (i32.const 111))  ;; o: calls seen by this instance
      (then
        (i32.store8 (i32.const 361) (i32.add (i32.const 48) (global.get $calls)))
        (return (call $pack (i32.const 352) (i32.const 11)))))
    (call $echo (local.get $p) (local.get $n)))

  (func (export "kivo_apply") (param $p i32) (param $n i32) (result i64)
    (local $m i32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (local.set $m (call $find (local.get $p) (local.get $n) (i32.const 32) (i32.const 12)))
    (if (result i64) (i32.eq (i32.load8_u (local.get $m)) (i32.const 117))
      (then (call $upper (local.get $p) (local.get $n)))
      (else (call $probe (local.get $p) (local.get $n)))))
)
