;; A contract that runs a script of table operations given as its action data and checks
;; every result against the value the script expects, failing with korvo_assert_code whose code
;; is the 1-based number of the failed check's operation.
;;
;; Action data: segments, each {receiver: u64, length: u32, operations: length bytes}; only the
;; segments of the running receiver run, so one action scripts its receiver and the accounts it
;; notifies. All numbers are little-endian. Operations (opcode u8, then its fields):
;;   0x01 store_i64     scope table payer id:u64, len:u32, bytes[len], expect:i32
;;   0x02 update_i64    itr:i32, payer:u64, len:u32, bytes[len]
;;   0x03 remove_i64    itr:i32
;;   0x04 get_i64       itr:i32, size:u32, expect:i32, n:u32, bytes[n] (first n bytes of the buffer)
;;   0x05 next_i64      itr:i32, expect:i32, primary:u64
;;   0x06 previous_i64  itr:i32, expect:i32, primary:u64
;;   0x07 find_i64      code scope table id:u64, expect:i32
;;   0x08 lowerbound_i64, 0x09 upperbound_i64: as find_i64
;;   0x0a end_i64       code scope table:u64, expect:i32
;;   0x0b require_recipient  account:u64
;; Secondary operations: opcode 0x10 * (kind + 1) + op, kinds idx64, idx128, idx256, idx_double,
;; idx_long_double; KEY is the kind's key (8, 16, 32, 8, 16 bytes), and for idx256 a word count
;; w:u32 followed by w 16-byte words:
;;   +0 store           scope table payer id:u64, KEY, expect:i32
;;   +1 update          itr:i32, payer:u64, KEY
;;   +2 remove          itr:i32
;;   +3 find_secondary  code scope table:u64, KEY, expect:i32, primary:u64
;;   +4 find_primary    code scope table primary:u64, expect:i32, KEY (the key buffer afterwards)
;;   +5 lowerbound, +6 upperbound  code scope table:u64, KEY, expect:i32, KEY (afterwards), primary:u64
;;   +7 end             code scope table:u64, expect:i32
;;   +8 next, +9 previous  itr:i32, expect:i32, primary:u64
;; Out-parameters start filled with 0xa5 bytes, so an untouched one reads 0xa5a5...; the primary
;; out lies at an odd address and the key buffer at one not divisible by 16.
(module
  (import "env" "read_action_data" (func $read_action_data (param i32 i32) (result i32)))
  (import "env" "action_data_size" (func $action_data_size (result i32)))
  (import "env" "korvo_assert_code" (func $korvo_assert_code (param i32 i64)))
  (import "env" "require_recipient" (func $require_recipient (param i64)))
  (import "env" "db_store_i64" (func $db_store_i64 (param i64 i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_update_i64" (func $db_update_i64 (param i32 i64 i32 i32)))
  (import "env" "db_remove_i64" (func $db_remove_i64 (param i32)))
  (import "env" "db_get_i64" (func $db_get_i64 (param i32 i32 i32) (result i32)))
  (import "env" "db_next_i64" (func $db_next_i64 (param i32 i32) (result i32)))
  (import "env" "db_previous_i64" (func $db_previous_i64 (param i32 i32) (result i32)))
  (import "env" "db_find_i64" (func $db_find_i64 (param i64 i64 i64 i64) (result i32)))
  (import "env" "db_lowerbound_i64" (func $db_lowerbound_i64 (param i64 i64 i64 i64) (result i32)))
  (import "env" "db_upperbound_i64" (func $db_upperbound_i64 (param i64 i64 i64 i64) (result i32)))
  (import "env" "db_end_i64" (func $db_end_i64 (param i64 i64 i64) (result i32)))
  (import "env" "db_idx64_store" (func $db_idx64_store (param i64 i64 i64 i64 i32) (result i32)))
  (import "env" "db_idx64_update" (func $db_idx64_update (param i32 i64 i32)))
  (import "env" "db_idx64_remove" (func $db_idx64_remove (param i32)))
  (import "env" "db_idx64_find_secondary" (func $db_idx64_find_secondary (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx64_find_primary" (func $db_idx64_find_primary (param i64 i64 i64 i32 i64) (result i32)))
  (import "env" "db_idx64_lowerbound" (func $db_idx64_lowerbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx64_upperbound" (func $db_idx64_upperbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx64_end" (func $db_idx64_end (param i64 i64 i64) (result i32)))
  (import "env" "db_idx64_next" (func $db_idx64_next (param i32 i32) (result i32)))
  (import "env" "db_idx64_previous" (func $db_idx64_previous (param i32 i32) (result i32)))
  (import "env" "db_idx128_store" (func $db_idx128_store (param i64 i64 i64 i64 i32) (result i32)))
  (import "env" "db_idx128_update" (func $db_idx128_update (param i32 i64 i32)))
  (import "env" "db_idx128_remove" (func $db_idx128_remove (param i32)))
  (import "env" "db_idx128_find_secondary" (func $db_idx128_find_secondary (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx128_find_primary" (func $db_idx128_find_primary (param i64 i64 i64 i32 i64) (result i32)))
  (import "env" "db_idx128_lowerbound" (func $db_idx128_lowerbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx128_upperbound" (func $db_idx128_upperbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx128_end" (func $db_idx128_end (param i64 i64 i64) (result i32)))
  (import "env" "db_idx128_next" (func $db_idx128_next (param i32 i32) (result i32)))
  (import "env" "db_idx128_previous" (func $db_idx128_previous (param i32 i32) (result i32)))
  (import "env" "db_idx256_store" (func $db_idx256_store (param i64 i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx256_update" (func $db_idx256_update (param i32 i64 i32 i32)))
  (import "env" "db_idx256_remove" (func $db_idx256_remove (param i32)))
  (import "env" "db_idx256_find_secondary" (func $db_idx256_find_secondary (param i64 i64 i64 i32 i32 i32) (result i32)))
  (import "env" "db_idx256_find_primary" (func $db_idx256_find_primary (param i64 i64 i64 i32 i32 i64) (result i32)))
  (import "env" "db_idx256_lowerbound" (func $db_idx256_lowerbound (param i64 i64 i64 i32 i32 i32) (result i32)))
  (import "env" "db_idx256_upperbound" (func $db_idx256_upperbound (param i64 i64 i64 i32 i32 i32) (result i32)))
  (import "env" "db_idx256_end" (func $db_idx256_end (param i64 i64 i64) (result i32)))
  (import "env" "db_idx256_next" (func $db_idx256_next (param i32 i32) (result i32)))
  (import "env" "db_idx256_previous" (func $db_idx256_previous (param i32 i32) (result i32)))
  (import "env" "db_idx_double_store" (func $db_idx_double_store (param i64 i64 i64 i64 i32) (result i32)))
  (import "env" "db_idx_double_update" (func $db_idx_double_update (param i32 i64 i32)))
  (import "env" "db_idx_double_remove" (func $db_idx_double_remove (param i32)))
  (import "env" "db_idx_double_find_secondary" (func $db_idx_double_find_secondary (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_double_find_primary" (func $db_idx_double_find_primary (param i64 i64 i64 i32 i64) (result i32)))
  (import "env" "db_idx_double_lowerbound" (func $db_idx_double_lowerbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_double_upperbound" (func $db_idx_double_upperbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_double_end" (func $db_idx_double_end (param i64 i64 i64) (result i32)))
  (import "env" "db_idx_double_next" (func $db_idx_double_next (param i32 i32) (result i32)))
  (import "env" "db_idx_double_previous" (func $db_idx_double_previous (param i32 i32) (result i32)))
  (import "env" "db_idx_long_double_store" (func $db_idx_long_double_store (param i64 i64 i64 i64 i32) (result i32)))
  (import "env" "db_idx_long_double_update" (func $db_idx_long_double_update (param i32 i64 i32)))
  (import "env" "db_idx_long_double_remove" (func $db_idx_long_double_remove (param i32)))
  (import "env" "db_idx_long_double_find_secondary" (func $db_idx_long_double_find_secondary (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_long_double_find_primary" (func $db_idx_long_double_find_primary (param i64 i64 i64 i32 i64) (result i32)))
  (import "env" "db_idx_long_double_lowerbound" (func $db_idx_long_double_lowerbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_long_double_upperbound" (func $db_idx_long_double_upperbound (param i64 i64 i64 i32 i32) (result i32)))
  (import "env" "db_idx_long_double_end" (func $db_idx_long_double_end (param i64 i64 i64) (result i32)))
  (import "env" "db_idx_long_double_next" (func $db_idx_long_double_next (param i32 i32) (result i32)))
  (import "env" "db_idx_long_double_previous" (func $db_idx_long_double_previous (param i32 i32) (result i32)))
  (memory (export "memory") 4)
  (global $pc (mut i32) (i32.const 0))
  (global $op (mut i64) (i64.const 0))
  ;; the primary out (odd address) and the key buffer (8 mod 16)
  (global $primary_out i32 (i32.const 17))
  (global $key_out i32 (i32.const 40))
  (global $data i32 (i32.const 1024))

  (func $u8 (result i32)
    (global.set $pc (i32.add (global.get $pc) (i32.const 1)))
    (i32.load8_u (i32.sub (global.get $pc) (i32.const 1))))
  (func $u32 (result i32)
    (global.set $pc (i32.add (global.get $pc) (i32.const 4)))
    (i32.load (i32.sub (global.get $pc) (i32.const 4))))
  (func $u64 (result i64)
    (global.set $pc (i32.add (global.get $pc) (i32.const 8)))
    (i64.load (i32.sub (global.get $pc) (i32.const 8))))
  ;; the address of the next n bytes, skipping them
  (func $bytes (param $n i32) (result i32)
    (global.set $pc (i32.add (global.get $pc) (local.get $n)))
    (i32.sub (global.get $pc) (local.get $n)))
  (func $check (param $ok i32)
    (call $korvo_assert_code (local.get $ok) (global.get $op)))
  (func $fill (param $at i32) (param $n i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (i32.store8 (local.get $at) (i32.const 0xa5))
      (local.set $at (i32.add (local.get $at) (i32.const 1)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next))))
  (func $same (param $a i32) (param $b i32) (param $n i32) (result i32)
    (block $differ (loop $next
      (if (i32.eqz (local.get $n)) (then (return (i32.const 1))))
      (br_if $differ (i32.ne (i32.load8_u (local.get $a)) (i32.load8_u (local.get $b))))
      (local.set $a (i32.add (local.get $a) (i32.const 1)))
      (local.set $b (i32.add (local.get $b) (i32.const 1)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (i32.const 0))
  (func $reset_outs
    (call $fill (global.get $primary_out) (i32.const 8))
    (call $fill (global.get $key_out) (i32.const 32)))
  (func $expect_i32 (param $got i32)
    (call $check (i32.eq (local.get $got) (call $u32))))
  (func $expect_primary
    (call $check (i64.eq (i64.load (global.get $primary_out)) (call $u64))))
  (func $expect_bytes (param $at i32) (param $n i32)
    (call $check (call $same (local.get $at) (call $bytes (local.get $n)) (local.get $n))))

  ;; a 256-bit key as the script gives it: its word count, then the words
  (global $key_words (mut i32) (i32.const 0))
  (func $key256 (result i32)
    (global.set $key_words (call $u32))
    (call $bytes (i32.shl (global.get $key_words) (i32.const 4))))

  (func $run_op (param $opcode i32)
    (local $a i64) (local $b i64) (local $c i64) (local $d i64) (local $itr i32) (local $n i32) (local $p i32) (local $r i32) (local $key i32)
    (call $reset_outs)
    (if (i32.eq (local.get $opcode) (i32.const 0x01)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $n (call $u32)) (local.set $p (call $bytes (local.get $n)))
      (call $expect_i32 (call $db_store_i64 (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $p) (local.get $n)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x02)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $n (call $u32)) (local.set $p (call $bytes (local.get $n)))
      (call $db_update_i64 (local.get $itr) (local.get $a) (local.get $p) (local.get $n))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x03)) (then
      (call $db_remove_i64 (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x04)) (then
      (local.set $itr (call $u32)) (local.set $n (call $u32))
      ;; the buffer lies past the script's end
      (local.set $p (i32.const 196608))
      (call $fill (local.get $p) (local.get $n))
      (call $expect_i32 (call $db_get_i64 (local.get $itr) (local.get $p) (local.get $n)))
      (call $expect_bytes (local.get $p) (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x05)) (then
      (call $expect_i32 (call $db_next_i64 (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x06)) (then
      (call $expect_i32 (call $db_previous_i64 (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x07)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_find_i64 (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x08)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_lowerbound_i64 (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x09)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_upperbound_i64 (local.get $a) (local.get $b) (local.get $c) (local.get $d)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x0a)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_end_i64 (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 0x0b)) (then
      (call $require_recipient (call $u64))
      (return)))
    ;; idx64
    (if (i32.eq (local.get $opcode) (i32.const 16)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx64_store (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $key)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 17)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $db_idx64_update (local.get $itr) (local.get $a) (local.get $key))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 18)) (then
      (call $db_idx64_remove (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 19)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx64_find_secondary (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 20)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_idx64_find_primary (local.get $a) (local.get $b) (local.get $c) (global.get $key_out) (local.get $d)))
      (call $expect_bytes (global.get $key_out) (i32.const 8))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 21)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx64_lowerbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 8))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 22)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx64_upperbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 8))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 23)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_idx64_end (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 24)) (then
      (call $expect_i32 (call $db_idx64_next (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 25)) (then
      (call $expect_i32 (call $db_idx64_previous (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    ;; idx128
    (if (i32.eq (local.get $opcode) (i32.const 32)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx128_store (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $key)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 33)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $db_idx128_update (local.get $itr) (local.get $a) (local.get $key))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 34)) (then
      (call $db_idx128_remove (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 35)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx128_find_secondary (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 36)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_idx128_find_primary (local.get $a) (local.get $b) (local.get $c) (global.get $key_out) (local.get $d)))
      (call $expect_bytes (global.get $key_out) (i32.const 16))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 37)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx128_lowerbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 16))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 38)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx128_upperbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 16))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 39)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_idx128_end (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 40)) (then
      (call $expect_i32 (call $db_idx128_next (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 41)) (then
      (call $expect_i32 (call $db_idx128_previous (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    ;; idx256
    (if (i32.eq (local.get $opcode) (i32.const 48)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $key (call $key256)) (local.set $n (global.get $key_words))
      (call $expect_i32 (call $db_idx256_store (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $key) (local.get $n)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 49)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $key (call $key256)) (local.set $n (global.get $key_words))
      (call $db_idx256_update (local.get $itr) (local.get $a) (local.get $key) (local.get $n))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 50)) (then
      (call $db_idx256_remove (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 51)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $key256)) (local.set $n (global.get $key_words))
      (call $expect_i32 (call $db_idx256_find_secondary (local.get $a) (local.get $b) (local.get $c) (local.get $key) (local.get $n) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 52)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_idx256_find_primary (local.get $a) (local.get $b) (local.get $c) (global.get $key_out) (i32.const 2) (local.get $d)))
      (call $expect_bytes (global.get $key_out) (i32.const 32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 53)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $key256)) (local.set $n (global.get $key_words))
      (call $expect_i32 (call $db_idx256_lowerbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (local.get $n) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 32))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 54)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $key256)) (local.set $n (global.get $key_words))
      (call $expect_i32 (call $db_idx256_upperbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (local.get $n) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 32))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 55)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_idx256_end (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 56)) (then
      (call $expect_i32 (call $db_idx256_next (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 57)) (then
      (call $expect_i32 (call $db_idx256_previous (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    ;; idx_double
    (if (i32.eq (local.get $opcode) (i32.const 64)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx_double_store (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $key)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 65)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $db_idx_double_update (local.get $itr) (local.get $a) (local.get $key))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 66)) (then
      (call $db_idx_double_remove (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 67)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx_double_find_secondary (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 68)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_idx_double_find_primary (local.get $a) (local.get $b) (local.get $c) (global.get $key_out) (local.get $d)))
      (call $expect_bytes (global.get $key_out) (i32.const 8))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 69)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx_double_lowerbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 8))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 70)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 8)))
      (call $expect_i32 (call $db_idx_double_upperbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 8))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 71)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_idx_double_end (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 72)) (then
      (call $expect_i32 (call $db_idx_double_next (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 73)) (then
      (call $expect_i32 (call $db_idx_double_previous (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    ;; idx_long_double
    (if (i32.eq (local.get $opcode) (i32.const 80)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx_long_double_store (local.get $a) (local.get $b) (local.get $c) (local.get $d) (local.get $key)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 81)) (then
      (local.set $itr (call $u32)) (local.set $a (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $db_idx_long_double_update (local.get $itr) (local.get $a) (local.get $key))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 82)) (then
      (call $db_idx_long_double_remove (call $u32))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 83)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx_long_double_find_secondary (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 84)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64)) (local.set $d (call $u64))
      (call $expect_i32 (call $db_idx_long_double_find_primary (local.get $a) (local.get $b) (local.get $c) (global.get $key_out) (local.get $d)))
      (call $expect_bytes (global.get $key_out) (i32.const 16))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 85)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx_long_double_lowerbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 16))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 86)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (local.set $key (call $bytes (i32.const 16)))
      (call $expect_i32 (call $db_idx_long_double_upperbound (local.get $a) (local.get $b) (local.get $c) (local.get $key) (global.get $primary_out)))
      (call $expect_bytes (local.get $key) (i32.const 16))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 87)) (then
      (local.set $a (call $u64)) (local.set $b (call $u64)) (local.set $c (call $u64))
      (call $expect_i32 (call $db_idx_long_double_end (local.get $a) (local.get $b) (local.get $c)))
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 88)) (then
      (call $expect_i32 (call $db_idx_long_double_next (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    (if (i32.eq (local.get $opcode) (i32.const 89)) (then
      (call $expect_i32 (call $db_idx_long_double_previous (call $u32) (global.get $primary_out)))
      (call $expect_primary)
      (return)))
    ;; an unknown operation is a broken script
    (call $korvo_assert_code (i32.const 0) (i64.const 999999)))

  (func (export "apply") (param $receiver i64) (param $code i64) (param $action i64)
    (local $size i32) (local $end i32) (local $segment_end i32)
    (local.set $size (call $action_data_size))
    (drop (call $read_action_data (global.get $data) (local.get $size)))
    (local.set $end (i32.add (global.get $data) (local.get $size)))
    (global.set $pc (global.get $data))
    (block $done (loop $segment
      (br_if $done (i32.ge_u (global.get $pc) (local.get $end)))
      (if (i64.ne (call $u64) (local.get $receiver))
        (then
          (global.set $pc (i32.add (call $u32) (global.get $pc)))
          (br $segment)))
      (local.set $segment_end (i32.add (call $u32) (global.get $pc)))
      (block $segment_done (loop $next
        (br_if $segment_done (i32.ge_u (global.get $pc) (local.get $segment_end)))
        (global.set $op (i64.add (global.get $op) (i64.const 1)))
        (call $run_op (call $u8))
        (br $next)))
      (br $segment))))
)
