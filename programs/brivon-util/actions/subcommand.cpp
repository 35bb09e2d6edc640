#include "subcommand.hpp"

#include <jx/exception/exception.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <exception>
#include <filesystem>
#include <iostream>

void brivon_util_exception_handler::print_exception() noexcept {
   try {
      try {
         throw;
      } catch (const jx::exception& e) {
         JX_ELOG("${e}", ("e", e.to_detail_string()));
      } catch (const boost::exception& e) {
         JX_ELOG("${e}", ("e", boost::diagnostic_information(e, true)));
      } catch (const CLI::RuntimeError&) {
         // Only a result: whatever the action printed is the report.
      } catch (const std::exception& e) {
         JX_ELOG("${e}", ("e", std::string(e.what())));
      } catch (...) {
         JX_ELOG("unknown exception", );
      }
   } catch (...) {
      // Reporting itself failed (no memory for the text): the exit code still tells.
   }
}

int report_not_available(const std::string& command, const std::string& capability) {
   std::cerr << "ERROR: " << command << " is not available yet: this build of brivon-util has no " << capability
             << std::endl;
   return -1;
}

std::string absolute_from_cwd(const std::string& p) {
   const std::filesystem::path path(p);
   if (path.has_root_directory()) return p;
   return (std::filesystem::current_path() / path).string();
}
