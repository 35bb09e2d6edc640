#include <jx/crypto/zlib.hpp>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace jx {

std::string zlib_compress(const std::string& in) {
   namespace bio = boost::iostreams;
   std::string out;
   const bio::zlib_params params(bio::zlib::default_compression, bio::zlib::deflated, 15, 8,
                                 bio::zlib::default_strategy, /*noheader=*/false);
   {
      bio::filtering_ostream chain;
      chain.push(bio::zlib_compressor(params, 4096));
      chain.push(bio::back_inserter(out));
      // Failures surface as exceptions, not as a stream state to be overlooked.
      chain.exceptions(std::ios::badbit | std::ios::failbit);
      chain.write(in.data(), static_cast<std::streamsize>(in.size()));
      // Closing finishes the stream (the final flush, with the Adler-32 trailer).
      chain.reset();
   }
   return out;
}

} // namespace jx
