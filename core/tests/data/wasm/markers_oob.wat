;; Returns a marker list pointer past the end of memory.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"x\"]")
  (func (export "kivo_markers") (result i64) (i64.const 0xFFFF000000000010)))
