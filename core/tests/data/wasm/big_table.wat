;; A marker module ("t", which answers 1) with one table at the cap on the
;; elements of an instance: 1 Mi elements, 8 MiB per instance.
(module
  (memory (export "memory") 1)
  (table 1048576 funcref)
  (data (i32.const 128) "[\"t\"]")
  (data (i32.const 160) "{\"value\":1}")
  (func (export "kivo_markers") (result i64) (i64.const 0x8000000005))
  (func (export "kivo_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "kivo_apply") (param i32 i32) (result i64) (i64.const 0xA00000000B)))
