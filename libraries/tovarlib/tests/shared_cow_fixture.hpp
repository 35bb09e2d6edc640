#pragma once
// An open database segment, so that copy-on-write values can be placed inside one.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tovarix/pinnable_mapped_file.hpp>

namespace tovarix_test {

class open_segment : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tovarix-cow-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
      dir = tmpl;
      file = std::make_unique<tovarix::pinnable_mapped_file>(dir, true, 8u << 20, false,
                                                             tovarix::pinnable_mapped_file::mapped);
      free_at_start = segment()->get_free_memory();
   }
   void TearDown() override {
      // Everything the test put into the segment must have been given back.
      EXPECT_EQ(segment()->get_free_memory(), free_at_start);
      file.reset();
      std::filesystem::remove_all(dir);
   }

   tovarix::pinnable_mapped_file::segment_manager* segment() const { return file->segment(); }

   /// Constructs a T inside the segment.
   template <typename T, typename... A>
   T* in_segment(A&&... args) {
      return segment()->construct<T>(boost::interprocess::anonymous_instance)(std::forward<A>(args)...);
   }
   template <typename T>
   void destroy(T* p) {
      segment()->destroy_ptr(p);
   }
   bool lies_in_segment(const void* p) const {
      auto* base = reinterpret_cast<const char*>(segment());
      auto* c = static_cast<const char*>(p);
      return c >= base && c < base + segment()->get_size();
   }

   std::filesystem::path dir;
   std::unique_ptr<tovarix::pinnable_mapped_file> file;
   std::size_t free_at_start = 0;
};

}  // namespace tovarix_test
