#include "snapshot.hpp"

#include "brivon_cli.hpp"

#include <korvo/chain/protocol_feature_files.hpp>
#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/json.hpp>
#include <jx/log/logger.hpp>

#include <charconv>
#include <filesystem>
#include <iostream>

namespace {

constexpr uint64_t mib = 1024 * 1024;
constexpr uint64_t largest_db_size_mib = UINT64_MAX / mib;

/// Refuses decimal sizes whose byte count does not fit in 64 bits; the parser would clamp a
/// value beyond 64 bits to the largest one. Text that is no decimal number is left to the
/// parser's conversion.
std::string db_size_in_range(const std::string& text) {
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
   uint64_t value = 0;
   const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > largest_db_size_mib))
      return text + " MiB is more than the largest size, " + std::to_string(largest_db_size_mib) + " MiB";
   return {};
}

}  // namespace

void snapshot_actions::setup(CLI::App& app) {
   auto& o = *opt;
   CLI::App* group = CLI::add_command(app, "snapshot", "Snapshot utility");
   group->fallthrough();
   group->require_subcommand();

   CLI::App* info = CLI::add_command(*group, "info", "Prints basic snapshot information in json format");
   info->callback([this] { run_handled([this] { return run_info(); }); });
   info->add_option("snapshot", o.input_file, "Snapshot file")->required();

   CLI::App* to_json = CLI::add_command(*group, "to-json", "Convert snapshot file to json format");
   to_json->callback([this] { run_handled([this] { return run_tojson(); }); });
   to_json
      ->add_option("--input-file,-i", o.input_file,
                   "Snapshot file to convert to json format, writes to <file>.json if output file not specified (tmp "
                   "state dir used).")
      ->required();
   to_json->add_option("--output-file,-o", o.output_file,
                       "The file to write the output to (absolute or relative path).  If not specified then output is "
                       "to <input-file>.json.");
   to_json->add_option("--chain-id", o.chain_id,
                       "Specify a chain id in case it is not included in a snapshot or you want to override it.");
   to_json->add_option("--db-size", o.db_size_mib, "Maximum size (in MiB) of the chain state database")
      ->capture_default_str()
      ->transform(CLI::decimal_number())
      ->check(CLI::Validator(db_size_in_range, "", "db-size-range"));
}

int snapshot_actions::run_info() {
   // A summary reads three rows and trusts nothing else: the file is not validated.
   korvo::chain::threaded_snapshot_reader reader(opt->input_file);
   const jx::variant info = korvo::chain::snapshot_info(reader);
   std::cout << jx::json::to_pretty_string(info) << '\n';
   return finish_standard_output(0);
}

int snapshot_actions::run_tojson() {
   std::error_code ec;
   if (!opt->input_file.empty() && !std::filesystem::exists(std::filesystem::symlink_status(opt->input_file, ec))) {
      std::cerr << "cannot load snapshot, " << opt->input_file << " does not exist" << std::endl;
      return -1;
   }
   // The state database size is given in MiB and used in bytes.
   if (opt->db_size_mib > largest_db_size_mib) {
      std::cerr << "ERROR: --db-size " << opt->db_size_mib << " MiB is too large: the size in bytes exceeds "
                << UINT64_MAX << std::endl;
      return -1;
   }
   // A chain id that is not hexadecimal fails here, before any work.
   if (!opt->chain_id.empty()) (void)jx::sha256(opt->chain_id);
   // The node's feature directory of the working directory decides which features the
   // loaded chain recognizes; it is only read here, never created or written.
   const std::filesystem::path features_dir = "protocol_features";
   JX_ILOG("Reading protocol features from ${path}",
           ("path", (std::filesystem::current_path() / features_dir).generic_string()));
   korvo::chain::protocol_feature_set features = korvo::chain::initialize_protocol_features(features_dir, false);
   (void)features;  // handed to the controller that loads the snapshot
   return report_not_available("snapshot to-json", "chain controller to load a snapshot and write it as JSON");
}
