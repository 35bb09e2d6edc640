#pragma once
// The change of an ordered list: removals at source positions, then insertions at target
// positions. `diff_result` is the record that block headers carry for a policy change;
// packed as the removal positions (a count, then each position) and the insertions (a
// count, then each position with its element).

#include <jx/reflect/reflect.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace jx {

template <typename T, typename SizeType, template <typename...> class Container>
struct ordered_diff_result {
   Container<SizeType> remove_indexes;
   Container<std::pair<SizeType, T>> insert_indexes;

   friend bool operator==(const ordered_diff_result&, const ordered_diff_result&) = default;
};

template <typename T, typename SizeType = size_t, template <typename...> class Container = std::vector>
   requires std::is_unsigned_v<SizeType>
class ordered_diff {
 public:
   using diff_result = ordered_diff_result<T, SizeType, Container>;
};

template <typename T, typename SizeType, template <typename...> class Container>
struct reflector<ordered_diff_result<T, SizeType, Container>> {
   using type = ordered_diff_result<T, SizeType, Container>;
   using is_defined = std::true_type;
   using is_enum = std::false_type;
   using bases = detail::reflected_bases<>;
   static constexpr std::size_t local_member_count = 2;
   static constexpr std::size_t total_member_count = 2;
   template <typename Visitor>
   static void visit(Visitor&& v) {
      v("remove_indexes", &type::remove_indexes);
      v("insert_indexes", &type::insert_indexes);
   }
   static const char* name() { return "jx::ordered_diff::diff_result"; }
};

template <typename T, typename SizeType, template <typename...> class Container>
struct get_typename<ordered_diff_result<T, SizeType, Container>> {
   static const char* name() { return "jx::ordered_diff::diff_result"; }
};

}  // namespace jx
