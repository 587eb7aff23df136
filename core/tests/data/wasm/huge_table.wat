;; Asks for a table of 2^32 - 1 elements.
(module
  (table 0xFFFFFFFF funcref)
  (func (export "f")))
