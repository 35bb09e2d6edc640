/*
 * Runs compiled contract code against a caller's memory and turns faults into ordinary exceptions.
 * execute prepares the pages, the initial data and the control block found through the GS base,
 * then calls the code on a separate stack. When the deadline passes, the code mapping loses all
 * access, so the next instruction faults; segv_handler sends that fault, or one inside the memory
 * mapping, back to the sigsetjmp in execute as a jump code. The jump buffer, parked exception and
 * bounce buffers belong to the executor, so one executor must not run two actions at once.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/executor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>

#include <jx/exception/exception.hpp>

#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

namespace {

struct sigaction chained_handler = {};
bool             have_chained_handler = false;

void segv_handler(int sig, siginfo_t* info, void* context) {
   char* gs = static_cast<char*>(zul_vm_oc_getgs());
   // Only a GS base that is a slice of a live memory leads to a control block we may read.
   if (gs != nullptr && is_live_slice_base(gs)) {
      const zul_vm_oc_control_block* cb = control_block_at(gs);
      // The jump buffer is only valid while execute is still on the stack, so a fault outside a
      // run goes to the earlier handler even if its address lies in one of the two mappings.
      if (cb->magic == control_block_magic && cb->run_flag != 0) {
         const char* addr = static_cast<const char*>(info->si_addr);
         const char* code = static_cast<const char*>(cb->code_mapping);
         const char* mem = static_cast<const char*>(cb->memory_mapping);
         // Any fault in the code mapping counts as the deadline, because deadline_callback is what
         // takes access to it away.
         if (addr >= code && addr < code + cb->code_mapping_length) {
            sanitizer_stack_switch::leaving();
            siglongjmp(*static_cast<sigjmp_buf*>(cb->jump_buffer_ptr), jump_code::deadline);
         }
         // The range is the whole reservation, so pages that were never opened count as a memory
         // fault too.
         if (addr >= mem && addr < mem + cb->memory_mapping_size) {
            sanitizer_stack_switch::leaving();
            siglongjmp(*static_cast<sigjmp_buf*>(cb->jump_buffer_ptr), jump_code::memory_fault);
         }
      }
   }
   if (have_chained_handler) {
      if (chained_handler.sa_flags & SA_SIGINFO)
         chained_handler.sa_sigaction(sig, info, context);
      else
         chained_handler.sa_handler(sig);
      return;
   }
   // With no earlier handler the process has to die as usual: the default action is restored and
   // the signal raised again.
   signal(SIGSEGV, SIG_DFL);
   raise(SIGSEGV);
}

// The handler belongs to the whole process while executors may be many. A second installation
// would find segv_handler itself as the previous handler and chain to it without end, hence the
// once flag.
void install_segv_handler() {
   static std::once_flag once;
   std::call_once(once, [] {
      struct sigaction sa = {};
      sa.sa_sigaction = segv_handler;
      sigemptyset(&sa.sa_mask);
      // SA_NODEFER keeps SIGSEGV unblocked inside the handler. The handler leaves by siglongjmp
      // and execute saves no signal mask, so otherwise the signal would stay blocked and the next
      // fault would kill the process.
      sa.sa_flags = SA_SIGINFO | SA_NODEFER;
      struct sigaction previous = {};
      sigaction(SIGSEGV, &sa, &previous);
      // SIG_DFL and SIG_IGN are markers, not functions that can be called, so they are not kept
      // for chaining.
      if ((previous.sa_flags & SA_SIGINFO) ||
          (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)) {
         chained_handler = previous;
         have_chained_handler = true;
      }
   });
}

/// A thread that blocked SIGSEGV would turn every deadline and memory fault into a kill.
void unblock_segv_on_this_thread() {
   // The signal mask belongs to a thread, so the work is done once in each. A thread must not
   // block SIGSEGV again later, since this is not checked a second time.
   thread_local bool done = false;
   if (done) return;
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGSEGV);
   pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
   done = true;
}

[[noreturn]] void execution_error(const char* message) {
   wasm_execution_error error(JX_LOG_MESSAGE(error, message, ));
   throw error;
}

using start_fn = void (*)();
using apply_fn = void (*)(uint64_t, uint64_t, uint64_t);

} // namespace

executor::executor(const code_cache_base& cc) : executor(cc.fd()) {}

executor::executor(int code_fd) {
   install_segv_handler();
   map_code(code_fd);
}

// The length is read once, here. execute checks descriptors against it, so code placed beyond this
// size is refused by this executor. The mapping stays valid even if the descriptor is closed
// afterwards.
void executor::map_code(int fd) {
   struct stat s = {};
   JX_ASSERT(fstat(fd, &s) == 0, "executor failed to get code cache size");
   // An empty file cannot be mapped; one page of nothing stands in for it.
   code_mapping_length_ = s.st_size > 0 ? uint64_t(s.st_size) : 0;
   void* mapping = MAP_FAILED;
   if (code_mapping_length_ > 0)
      mapping = mmap(nullptr, code_mapping_length_, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
   JX_ASSERT(mapping != MAP_FAILED, "failed to map code cache in to executor");
   code_mapping_ = static_cast<char*>(mapping);
   code_executable_.store(true);
}

executor::~executor() {
   // Clears the base of the destroying thread only, so that a later fault there is not looked up
   // through an old control block.
   zul_vm_oc_setgs(nullptr);
   if (code_mapping_ != nullptr) munmap(code_mapping_, code_mapping_length_);
   stack_.reset();
}

void executor::deadline_callback(void* self) {
   auto* e = static_cast<executor*>(self);
   // A direct system call: this may run inside a signal handler.
   syscall(SYS_mprotect, e->code_mapping_, e->code_mapping_length_, PROT_NONE);
   e->code_executable_.store(false);
}

void executor::execute(const code_descriptor& cd, memory& mem, execution_context& context) {
   unblock_segv_on_this_thread();
   // The flag spares a system call on runs that do not follow a passed deadline.
   if (!code_executable_.load()) {
      // Code left without access would fault as if the deadline had passed again.
      if (protect_pages(code_mapping_, code_mapping_length_, PROT_READ | PROT_EXEC) != 0) throw std::bad_alloc();
      code_executable_.store(true);
   }

   const run_limits limits = context.configured_limits().value_or(run_limits{});
   stack_.ensure_separate(limits.max_call_depth);

   const int64_t s = cd.starting_memory_pages;
   if (s > 0 && uint64_t(s) > limits.max_pages) execution_error("Initial memory out of range");

   // The descriptor comes from the cache file: its places are checked before anything is read.
   const uint64_t initdata_end = cd.initdata_begin + cd.initdata_size;
   // The first test catches a sum that wrapped round: a huge size would give an end below its own
   // beginning.
   if (initdata_end < cd.initdata_begin || initdata_end > code_mapping_length_ ||
       cd.initdata_prologue_size > cd.initdata_size || cd.code_begin >= code_mapping_length_ ||
       cd.code_begin + cd.apply_offset >= code_mapping_length_)
      execution_error("compiled code lies outside the code cache");
   const uint64_t image_size = cd.initdata_size - cd.initdata_prologue_size;
   // A module without starting pages may bring no data at all; with one page it may bring at most
   // wasm_page_size bytes.
   if (image_size > (s > 0 ? uint64_t(s) * wasm_page_size : 0)) execution_error("data out of range");

   // Up to n pages, the size is expressed by which slice GS points at. Beyond that GS stays at the
   // full base and page protection marks the end: with n = 33 and s = 35, pages 33 and 34 are
   // opened.
   const uint64_t n = mem.shared_pages();
   char*          gs = mem.zero_page_memory_base();
   if (s > 0 && uint64_t(s) <= n) {
      gs = mem.slice_memory_base(uint64_t(s));
   } else if (s > 0) {
      if (protect_pages(mem.full_page_memory_base() + n * wasm_page_size, (uint64_t(s) - n) * wasm_page_size,
                        PROT_READ | PROT_WRITE) != 0)
         throw std::bad_alloc();
      gs = mem.full_page_memory_base();
   }
   zul_vm_oc_setgs(gs);
   // Clears what an earlier run may have left in the same memory.
   if (s > 0) std::memset(mem.full_page_memory_base(), 0, uint64_t(s) * wasm_page_size);

   const char* initdata = code_mapping_ + cd.initdata_begin;
   const uint64_t prologue = cd.initdata_prologue_size;
   char* anchor = mem.full_page_memory_base();
   if (prologue <= module_prologue_area) {
      // The prologue ends exactly at the memory base, so the data after it lands at contract
      // address 0. The copy reads the code mapping and therefore comes before the deadline
      // callback is set.
      std::memcpy(mem.full_page_memory_base() - prologue, initdata, cd.initdata_size);
   } else {
      // The whole prologue goes to the copy and the anchor to its end, while the memory gets only
      // the tail that fits. With an area of 100 bytes and a prologue of 130, the second copy
      // starts 30 bytes in.
      large_prologue_copy_.resize(prologue);
      std::memcpy(large_prologue_copy_.data(), initdata, prologue);
      std::memcpy(mem.full_page_memory_base() - module_prologue_area, initdata + prologue - module_prologue_area,
                  cd.initdata_size - prologue + module_prologue_area);
      anchor = reinterpret_cast<char*>(large_prologue_copy_.data() + large_prologue_copy_.size());
   }

   zul_vm_oc_control_block* cb = mem.control_block();
   cb->magic = control_block_magic;
   cb->code_mapping = code_mapping_;
   cb->code_mapping_length = code_mapping_length_;
   cb->memory_mapping = mem.mapbase();
   cb->memory_mapping_size = mem.reservation_size();
   cb->apply_ctx = &context.host();
   // Otherwise an exception from an earlier run could be thrown again.
   parked_exception_ = nullptr;
   cb->max_memory_pages = limits.max_pages;
   cb->remaining_call_depth = int32_t(limits.max_call_depth + 1);
   cb->memory_pages = s;
   cb->exception_slot = &parked_exception_;
   cb->memory_size_bytes = s * int64_t(wasm_page_size);
   cb->full_memory_base = mem.full_page_memory_base();
   cb->jump_buffer_ptr = &jump_buffer_;
   cb->bounce_list = &bounce_buffer_list_;
   cb->code_block_start = code_mapping_ + cd.code_begin;
   cb->globals_anchor = anchor;
   // Set after the other fields, since it is what lets segv_handler use them.
   cb->run_flag = 1;

   context.set_expiration_callback(&executor::deadline_callback, this);

   // Lives in the frame the long jumps return to, so it runs on every return or throw below.
   struct cleanup {
      executor&                 self;
      memory&                   mem;
      execution_context&        context;
      zul_vm_oc_control_block*  cb;
      uint64_t                  shared;
      ~cleanup() {
         // Cleared first, so a fault during the cleanup no longer jumps.
         cb->run_flag = 0;
         self.bounce_buffer_list_.clear();
         try {
            context.set_expiration_callback(nullptr, nullptr);
         } catch (...) {
         }
         // Uses the current page count, not the starting one, because the contract may have grown
         // its memory: with 33 shared pages and 35 in use, pages 33 and 34 are closed again.
         if (cb->memory_pages > int64_t(shared))
            mprotect(mem.full_page_memory_base() + shared * wasm_page_size,
                     (uint64_t(cb->memory_pages) - shared) * wasm_page_size, PROT_NONE);
      }
   } guard{*this, mem, context, cb, n};

   // Comes after the guard, so a throw here still removes the callback and closes the pages.
   context.checktime();

   char* const code_block = cb->code_block_start;
   const apply_fn apply = reinterpret_cast<apply_fn>(code_block + cd.apply_offset);
   start_fn start = nullptr;
   // An offset points into the compiled code, while an ordinal selects a function pointer from the
   // slots placed relative to the zero page base. With neither, start stays null and is skipped.
   if (const auto* offset = std::get_if<code_offset>(&cd.start)) {
      start = reinterpret_cast<start_fn>(code_block + offset->offset);
   } else if (const auto* ordinal = std::get_if<intrinsic_ordinal>(&cd.start)) {
      if (ordinal->ordinal >= intrinsic_slot_count) execution_error("compiled code lies outside the code cache");
      std::memcpy(&start, mem.zero_page_memory_base() + intrinsic_slot_distance(ordinal->ordinal), sizeof(start));
   }
   const uint64_t receiver = context.receiver();
   const uint64_t account = context.action_account();
   const uint64_t action = context.action_name();

   switch (sigsetjmp(jump_buffer_, 0)) {
   case 0:
      stack_.run([&] {
         if (start != nullptr) start();
         apply(receiver, account, action);
      });
      return;
   case jump_code::exit: sanitizer_stack_switch::left_by_long_jump(); return;
   case jump_code::deadline:
      sanitizer_stack_switch::left_by_long_jump();
      // If checktime returns without throwing, the line after it still fails the action.
      context.checktime();
      // The code was stopped, so the action did not run to its end: it must not count as done.
      execution_error("execution stopped by the deadline timer");
   case jump_code::memory_fault: sanitizer_stack_switch::left_by_long_jump(); execution_error("access violation");
   case jump_code::exception: {
      sanitizer_stack_switch::left_by_long_jump();
      std::exception_ptr parked = parked_exception_;
      if (parked) std::rethrow_exception(parked);
      execution_error("compiled code failed without an exception");
   }
   default: sanitizer_stack_switch::left_by_long_jump(); execution_error("compiled code ended with an unknown jump code");
   }
}

} // namespace korvo::chain::zulvmoc
