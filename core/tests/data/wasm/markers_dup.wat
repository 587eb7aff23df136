;; Declares the same marker twice.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"d\",\"d\"]")
  (func (export "kivo_markers") (result i64) (i64.const 68719476745)))
