;; kivo_alloc answers a negative pointer, so the host cannot write the input.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"bad\"]")  ;; 7 bytes
  (func (export "kivo_markers") (result i64)
    (i64.or (i64.shl (i64.const 16) (i64.const 32)) (i64.const 7)))
  (func (export "kivo_alloc") (param i32) (result i32)
    (i32.const -16))
  (func (export "kivo_apply") (param i32 i32) (result i64)
    (i64.const 0))
)
