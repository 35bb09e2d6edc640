;; Sends a deferred transaction paid by the receiver. Action data: the sender id (u64, the
;; high half of the 128-bit id is 0), then the packed transaction. The id lies at address 16
;; (address 0 would be a null pointer to the host). Notifications and the error
;; handler's calls (whose code is not the receiver) do nothing.
(module
  (import "env" "read_action_data" (func $read_action_data (param i32 i32) (result i32)))
  (import "env" "action_data_size" (func $action_data_size (result i32)))
  (import "env" "send_deferred" (func $send_deferred (param i32 i64 i32 i32 i32)))
  (memory 1)
  (func (export "apply") (param $receiver i64) (param $code i64) (param $action i64)
    (local $size i32)
    (if (i64.ne (local.get $receiver) (local.get $code)) (then (return)))
    (local.set $size (call $action_data_size))
    (drop (call $read_action_data (i32.const 64) (local.get $size)))
    (i64.store (i32.const 16) (i64.load (i32.const 64)))
    (i64.store (i32.const 24) (i64.const 0))
    (call $send_deferred (i32.const 16) (local.get $receiver) (i32.const 72) (i32.sub (local.get $size) (i32.const 8))
                         (i32.const 0))))
