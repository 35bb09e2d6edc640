#include "bls.hpp"

#include "brivon_cli.hpp"
#include "input_file.hpp"

#include <jx/crypto/bls_private_key.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Wipes a string that held key text when it goes out of scope.
class wiped_string {
 public:
   wiped_string() = default;
   ~wiped_string() { wipe(); }
   wiped_string(const wiped_string&) = delete;
   wiped_string& operator=(const wiped_string&) = delete;

   std::string& get() { return text; }
   void wipe() noexcept {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
      text.clear();
   }

 private:
   std::string text;
};

/// Appends `label` and a key text to `out`, wiping the temporary text.
void append_line(std::string& out, const char* label, std::string text) {
   out += label;
   out += text;
   out += '\n';
   OPENSSL_cleanse(text.data(), text.size());
}

/// A key text is 8 prefix characters and a few dozen base64url ones: anything longer than
/// this is not a key file, and reading stops there (a device such as /dev/zero never ends).
constexpr size_t max_key_file_size = 512;

/// Reads the single line of a private key file into `key_text`; prints the reason and
/// returns false when the file cannot be used.
bool read_key_file(const std::string& operand, std::string& key_text) {
   // "-" is standard input, read as it is (a pipe too: the operator chose to hand it over).
   const bool standard_input = is_standard_stream_operand(operand);
   const std::string file = standard_input ? operand + " (standard input)" : operand;
   std::optional<jx::regular_input> in;
   int fd = STDIN_FILENO;
   // A standard input closed at the start stands open on /dev/null: it holds no key, nor is it empty.
   if (const auto closed = closed_standard_stream_reason(standard_input ? "/dev/stdin" : operand)) {
      std::cerr << "ERROR: failed to open file " << file << ": " << *closed << std::endl;
      return false;
   }
   if (!standard_input) {
      // Opened without waiting, so a named pipe is refused rather than waited on; a directory
      // or a device holds no key text. The key is read from that same descriptor.
      in.emplace(jx::regular_input::open(file));
      if (const auto& reason = in->refusal()) {
         std::cerr << "ERROR: failed to open file " << file << ": " << *reason << std::endl;
         return false;
      }
      if (!in->is_open()) {
         std::cerr << "ERROR: failed to open file " << file;
         // A file where the name wants a folder ("key/", "key/x") is told in the kernel's words.
         if (in->open_error() == ENOTDIR) std::cerr << ": " << std::strerror(ENOTDIR);
         std::cerr << std::endl;
         return false;
      }
      fd = in->fd();
   }
   // Read straight into the key buffer, so no stream buffer is left holding key bytes, and
   // only one byte past the largest key text: a larger file is not read to its end.
   key_text.resize(max_key_file_size + 1);
   size_t got = 0;
   while (got < key_text.size()) {
      const ssize_t n = ::read(fd, key_text.data() + got, key_text.size() - got);
      if (n > 0) {
         got += static_cast<size_t>(n);
      } else if (n == 0) {
         break;
      } else if (errno != EINTR) {
         OPENSSL_cleanse(key_text.data(), key_text.size());
         key_text.clear();
         std::cerr << "ERROR: failed to read file " << file << std::endl;
         return false;
      }
   }
   const size_t line_end = std::string_view(key_text.data(), got).find('\n');
   if (got > max_key_file_size && line_end == std::string::npos) {
      OPENSSL_cleanse(key_text.data(), key_text.size());
      key_text.clear();
      std::cerr << "ERROR: file " << file << " is larger than a private key text (at most " << max_key_file_size
                << " bytes)" << std::endl;
      return false;
   }
   OPENSSL_cleanse(key_text.data() + got, key_text.size() - got);
   key_text.resize(got);
   if (got == 0) {
      std::cerr << "ERROR: file " << file << " is empty" << std::endl;
      return false;
   }
   if (line_end != std::string::npos) {
      // The key must be the whole file: even a final line feed counts as a second line.
      OPENSSL_cleanse(key_text.data(), key_text.size());
      key_text.clear();
      std::cerr << "ERROR: file " << file << " contains more than one line" << std::endl;
      return false;
   }
   return true;
}

enum class key_delivery { not_a_reader, read, unread };

/// What standard output is, for the delivery of a key: a pipe and a local (AF_UNIX) stream socket
/// tell when their reader has read what was written; a network socket tells only that the
/// peer's system took it (acknowledged it, for TCP).
enum class key_channel { other, pipe, local_socket, network_socket };

key_channel channel_of_standard_output() {
   struct stat st {};
   if (::fstat(STDOUT_FILENO, &st) != 0) return key_channel::other;
   if (S_ISFIFO(st.st_mode)) return key_channel::pipe;
   if (!S_ISSOCK(st.st_mode)) return key_channel::other;
   int domain = 0, type = 0;
   socklen_t len = sizeof domain;
   if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return key_channel::network_socket;
   len = sizeof type;
   if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return key_channel::network_socket;
   return domain == AF_UNIX && type == SOCK_STREAM ? key_channel::local_socket : key_channel::network_socket;
}

/// With standard output a pipe or a socket, waits until its reader has read the private key's
/// line (the first `key_line` of the `taken` bytes written) or left; a reader that holds the
/// pipe open and never reads is waited for, as a blocked write would be. On a socket the key's
/// line is written alone (taken <= key_line), so that what the socket still holds is that line
/// only: a local socket's send queue empties only as its reader takes it whole, a network
/// socket's once the peer's system acknowledged it. Anything else (a file, a terminal, a look
/// that fails) is not_a_reader: what the writes said holds.
key_delivery wait_for_reader(key_channel channel, size_t taken, size_t key_line, int write_err) {
   if (taken == 0 || channel == key_channel::other) return key_delivery::not_a_reader;
   const bool pipe = channel == key_channel::pipe;
   // A look at the socket's error clears it: a reset once seen is kept here.
   bool reset = false;
   const auto key_read = [&](bool& answered) {
      int unread = 0;
      answered = ::ioctl(STDOUT_FILENO, pipe ? FIONREAD : TIOCOUTQ, &unread) == 0 && unread >= 0;
      if (!answered) return false;
      if (pipe) return taken - std::min(taken, static_cast<size_t>(unread)) >= key_line;
      if (taken < key_line || unread != 0) return false;
      // A socket whose reader left with data unread is reset, and its queue emptied: that data
      // was dropped, not read. The reset is marked before the queue is emptied.
      int so_err = 0;
      socklen_t len = sizeof so_err;
      if (!reset && ::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_ERROR, &so_err, &len) == 0 && so_err == ECONNRESET)
         reset = true;
      return !reset;
   };
   // The write that met the reset took it: the data was dropped, not read.
   if (!pipe && write_err == ECONNRESET) return key_delivery::unread;
   int nap_ms = 1;
   for (;;) {
      bool answered = false;
      if (key_read(answered)) return key_delivery::read;
      if (!answered) return key_delivery::not_a_reader;
      // The writes already met the reader's departure, or the reader left with the line
      // unread: what is still unread stays so.
      if (reset || write_err == EPIPE || write_err == ECONNRESET) return key_delivery::unread;
      // No event tells that a pipe was drained, only that its reader left: look again now and then.
      pollfd pfd{STDOUT_FILENO, 0, 0};
      const int r = ::poll(&pfd, 1, nap_ms);
      if (r < 0 && errno != EINTR) return key_delivery::not_a_reader;
      if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
         if (key_read(answered)) return key_delivery::read;
         return answered ? key_delivery::unread : key_delivery::not_a_reader;
      }
      nap_ms = std::min(nap_ms * 2, 100);
   }
}

/// Writes the key's three lines to standard output and tells whether they arrived; 0 or -1.
int deliver_to_standard_output(const std::string& lines) {
   // Straight to the descriptor, a line a write: no stream buffer keeps key bytes, and what
   // the system took is known. The private key's line is what must arrive; the public key
   // and the proof follow from it.
   const size_t key_line = lines.find('\n') + 1;
   size_t taken = 0;
   int err = 0;
   const auto write_up_to = [&](size_t end) {
      while (err == 0 && taken < end) {
         const size_t line_end = lines.find('\n', taken) + 1;
         const ssize_t n = ::write(STDOUT_FILENO, lines.data() + taken, line_end - taken);
         if (n < 0 && errno == EINTR) continue;
         if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
         }
         taken += static_cast<size_t>(n);
      }
   };
   const key_channel channel = channel_of_standard_output();
   const bool socket = channel == key_channel::local_socket || channel == key_channel::network_socket;
   // A socket holds the key's line alone until it is taken: what its reader does with the lines
   // after it (reads them or not, before it leaves) says nothing of the key.
   write_up_to(socket ? key_line : lines.size());
   // A pipe or a socket took the lines into its buffer only: the key is delivered once its
   // reader has read them, and lost if the reader leaves first.
   const key_delivery delivery = wait_for_reader(channel, taken, key_line, err);
   if (delivery == key_delivery::unread) {
      std::cerr << "ERROR: the new key was not delivered: the reader of standard output left without reading "
                   "its private key line; the key exists nowhere else: create another"
                << std::endl;
      return -1;
   }
   if (delivery == key_delivery::read) {
      if (!socket) return 0;
      write_up_to(lines.size());
      // A reader that left after the key's line took what it wanted.
      if (err == 0 || err == EPIPE) return 0;
      if (err == ECONNRESET) {
         if (channel == key_channel::local_socket) return 0;
         // Over a network only the peer's system is seen: it took the key's line, and its
         // program then left with something unread.
         std::cerr << "WARNING: the reader's connection was reset after its system acknowledged the private key "
                      "line; over a network socket this program cannot see whether the reader's program read that "
                      "line: if the key did not arrive, create another"
                   << std::endl;
         return 0;
      }
   }
   if (err == 0) return 0;
   // A reader that left after the key's line (`| head -1`) took what it wanted.
   if (err == EPIPE && taken >= key_line) return 0;
   // The private key exists nowhere else: the operator must know it is lost.
   if (err == EPIPE || err == ECONNRESET)
      std::cerr << "ERROR: the new key was not delivered: the reader of standard output left before its private "
                   "key line reached it ("
                << std::strerror(err) << "); the key exists nowhere else: create another" << std::endl;
   else if (taken >= key_line)
      // A file under standard output holds the whole private key line: the key is there, and
      // the operator must not be sent to make another while it stands.
      std::cerr << "ERROR: the new key was written only in part: its private key line is whole on standard "
                   "output, but unable to write the public key and proof of possession after it: "
                << std::strerror(err) << "; the private key stands there (bls create pop gives the rest)" << std::endl;
   else
      std::cerr << "ERROR: the new key was not saved: unable to write it to standard output: " << std::strerror(err)
                << (taken > 0 ? " (what standard output holds of it is a cut private key line, of no use)" : "")
                << std::endl;
   return -1;
}

}  // namespace

void bls_actions::setup(CLI::App& app) {
   auto& o = *opt;
   CLI::App* bls = CLI::add_command(app, "bls", "BLS utility");
   bls->require_subcommand();

   CLI::App* create = CLI::add_command(*bls, "create", "Create BLS items");
   create->require_subcommand();

   CLI::App* key = CLI::add_command(*create, "key", "Create a new BLS keypair and print the public and private keys");
   key->callback([this] { run_handled([this] { return create_key(); }); });
   key->add_option("-f,--file", o.file,
                   "Name of file to write private/public key output to. (Must be set, unless \"--to-console\" is "
                   "passed");
   key->add_flag("--to-console", o.to_console, "Print private/public keys to console.");

   CLI::App* pop = CLI::add_command(
      *create, "pop", "Create proof of possession of the corresponding private key for a given public key");
   pop->callback([this] { run_handled([this] { return create_pop(); }); });
   pop->add_option("-f,--file", o.file,
                   "Name of file storing the private key. (one and only one of \"-f,--file\" and \"--private-key\" "
                   "must be set)");
   pop->add_option("--private-key", o.private_key,
                   "The private key. (one and only one of \"-f,--file\" and \"--private-key\" must be set)");
}

int bls_actions::create_key() {
   const std::string& file = opt->file;
   if (!file.empty() && opt->to_console) {
      std::cerr << "ERROR: Only one of \"-f, --file\" or pass \"--to-console\" can be provided" << std::endl;
      return -1;
   }
   if (file.empty() && !opt->to_console) {
      std::cerr << "ERROR: Either indicate a file using \"-f, --file\" or pass \"--to-console\"" << std::endl;
      return -1;
   }
   const bool to_console = opt->to_console || is_standard_stream_operand(file);

   const auto private_key = jx::crypto::blslib::bls_private_key::generate();
   wiped_string text;
   append_line(text.get(), "Private key: ", private_key.to_string());
   append_line(text.get(), "Public key: ", private_key.get_public_key().to_string());
   append_line(text.get(), "Proof of Possession: ", private_key.proof_of_possession().to_string());

   // "-f -" is standard output, as "--to-console" is.
   if (to_console) return deliver_to_standard_output(text.get());

   std::cout << "saving keys to " << file << std::endl;
   // Its folder walked once: every look and the write below start from what that walk reached.
   const auto held = hold_folders_of({file});
   // Another user's name in a public folder (as /tmp), or a folder of theirs there, would hand
   // that user the key, whatever stands there: told first, with whose it is.
   try {
      if (const auto another_s = jx::foreign_name_of(file)) {
         std::cerr << "ERROR: keys not saved: " << jx::foreign_name_text(*another_s) << std::endl;
         return -1;
      }
   } catch (const std::exception& e) {
      std::cerr << "ERROR: keys not saved: " << e.what() << std::endl;
      return -1;
   }
   // A run killed before its key file was in place left its new file, a whole private key
   // perhaps, beside it: removed, unless its writer still runs (it holds the file's lock).
   jx::remove_abandoned_temporaries(file, false);
   // One look, and one that fails stops here: nothing is decided on it.
   const auto there = jx::link_status_of(file);
   if (std::filesystem::is_symlink(there)) {
      // The keys go to the named file only, never to wherever a link points.
      std::cerr << "ERROR: keys not saved: " << file << " is a symbolic link" << std::endl;
      return -1;
   }
   if (std::filesystem::is_directory(there)) {
      std::cerr << "ERROR: keys not saved: " << file
                << " is a directory; the keys are written only to a new file (give the name of one)" << std::endl;
      return -1;
   }
   if (std::filesystem::exists(there)) {
      // It may hold a finalizer's only copy of its private key.
      std::cerr << "ERROR: keys not saved: " << file
                << " already exists; an existing file is never replaced (move it away or choose another name)"
                << std::endl;
      return -1;
   }
   try {
      jx::durable_file_options options;
      options.mode = 0600;
      // A key is never given to another account: made in a folder of another user's (a node's
      // folder, under sudo), it stays the running user's, its mode 0600 and no ACL, not the
      // folder owner's as other new files are.
      jx::file_owner mine;
      mine.uid = ::geteuid();
      mine.gid = ::getegid();
      mine.mode = 0600;
      mine.create_mode = 0600;
      mine.access_acl.emplace();
      options.owner = mine;
      options.follow_links = false;  // also when a link appears after the check above
      options.replace_existing = false;  // also when a file appears after the check above
      jx::write_file_durably(file, text.get(), options);
   } catch (const jx::output_failure& e) {
      if (!e.in_place()) {
         std::cerr << "ERROR: keys not saved: " << e.what() << std::endl;
         return -1;
      }
      // The whole key file is there: saying it was not saved would send the operator to make
      // another key while this one stands, and a rerun refuses the existing file.
      std::cerr << "ERROR: " << in_place_message("the keys were saved", "key file", e) << std::endl;
      return -1;
   } catch (const std::exception& e) {
      std::cerr << "ERROR: keys not saved: " << e.what() << std::endl;
      return -1;
   }
   work_done("the keys were saved in " + file);
   return 0;
}

int bls_actions::create_pop() {
   const bool from_file = !opt->file.empty();
   const bool from_text = !opt->private_key.empty();
   if (from_file && from_text) {
      std::cerr << "ERROR: Only one of \"-f, --file\" and \"--private-key\" can be provided" << std::endl;
      return -1;
   }
   if (!from_file && !from_text) {
      std::cerr << "ERROR: Either indicate a file using \"-f, --file\" or pass \"--private-key\"" << std::endl;
      return -1;
   }

   wiped_string key_text;
   if (from_text) {
      key_text.get() = opt->private_key;
      OPENSSL_cleanse(opt->private_key.data(), opt->private_key.size());
      opt->private_key.clear();
   } else if (!read_key_file(opt->file, key_text.get())) {
      return -1;
   }

   std::optional<jx::crypto::blslib::bls_private_key> private_key;
   try {
      private_key.emplace(key_text.get());
   } catch (...) {
      // One plain report naming where the key came from; the key never enters a message.
      key_text.wipe();
      const std::string source = from_file ? "file " + opt->file : std::string("--private-key");
      JX_THROW_EXCEPTION(jx::parse_error_exception,
                         "${source} does not hold a valid BLS private key (PVT_BLS_ followed by its base64url text)",
                         ("source", source));
   }
   key_text.wipe();
   std::cout << "Proof of Possession: " << private_key->proof_of_possession().to_string() << "\n";
   std::cout << "Public key: " << private_key->get_public_key().to_string() << "\n" << std::flush;
   return 0;
}
