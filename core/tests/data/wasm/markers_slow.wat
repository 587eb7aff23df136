;; A marker module whose discovery runs a loop of about 1,000,000
;; instructions before it declares the marker "slow".
(module
  (memory (export "memory") 1)
  (data (i32.const 128) "[\"slow\"]")
  (func (export "kivo_markers") (result i64)
    (local $i i32)
    (local.set $i (i32.const 200000))
    (loop $l
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br_if $l (local.get $i)))
    (i64.const 0x8000000008))
  (func (export "kivo_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "kivo_apply") (param i32 i32) (result i64) (i64.const 0)))
