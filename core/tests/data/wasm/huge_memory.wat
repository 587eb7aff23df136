;; Asks for 4 GiB of linear memory at start.
(module
  (memory (export "memory") 65536))
