#pragma once
// A small open database segment for the chain tests, so that stored records can be placed
// inside one and their buffers checked to land there too.

#include <tovarix/pinnable_mapped_file.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace brivon_test {

class segment_test : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-chain-seg-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
      dir = tmpl;
      file = std::make_unique<tovarix::pinnable_mapped_file>(dir, true, 64u << 20, false,
                                                             tovarix::pinnable_mapped_file::mapped);
      free_at_start = file->segment()->get_free_memory();
   }
   void TearDown() override {
      // Whatever a test put into the segment must have been given back.
      EXPECT_EQ(file->segment()->get_free_memory(), free_at_start);
      file.reset();
      std::filesystem::remove_all(dir);
   }

   template <typename T, typename... A>
   T* in_segment(A&&... args) {
      return file->segment()->construct<T>(boost::interprocess::anonymous_instance)(std::forward<A>(args)...);
   }
   template <typename T>
   void destroy(T* p) {
      file->segment()->destroy_ptr(p);
   }
   bool lies_in_segment(const void* p) const {
      auto* base = reinterpret_cast<const char*>(file->segment());
      auto* c = static_cast<const char*>(p);
      return c >= base && c < base + file->segment()->get_size();
   }

   std::filesystem::path dir;
   std::unique_ptr<tovarix::pinnable_mapped_file> file;
   std::size_t free_at_start = 0;
};

}  // namespace brivon_test
