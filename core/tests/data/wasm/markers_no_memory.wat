;; Has a memory but does not export it.
(module
  (memory 1)
  (data (i32.const 16) "[\"x\"]")
  (func (export "kivo_markers") (result i64) (i64.const 0x0000001000000005)))
