#pragma once
// A snapshot writer that feeds the packed rows, and nothing else, to a SHA-256 encoder.

#include <korvo/chain/snapshot/snapshot.hpp>

namespace korvo::chain {

class integrity_hash_snapshot_writer : public snapshot_writer {
 public:
   explicit integrity_hash_snapshot_writer(jx::sha256::encoder& enc) : enc(enc) {}

   const char* name() const override { return "integrity hash"; }
   void write_start_section(const std::string&) override {}
   void write_row(const detail::abstract_snapshot_row_writer& row_writer) override { row_writer.write(enc); }
   void write_end_section() override {}
   void finalize() {}

 private:
   jx::sha256::encoder& enc;
};

}  // namespace korvo::chain
