;; Declares a list that is not made of strings.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[1]")
  (func (export "kivo_markers") (result i64) (i64.const 68719476739)))
