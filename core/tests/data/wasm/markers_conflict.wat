;; Declares a marker that the probe module also provides.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"other\",\"upper\"]")
  (func (export "kivo_markers") (result i64) (i64.const 68719476753)))
