#pragma once
// The packed form of a shared, immutable signed block inside a stored block state: a
// presence byte, then the block. A present block is read into a new object that the
// pointer takes only once the read succeeded.

#include <korvo/chain/block.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <memory>

namespace jx::raw {

template <>
struct codec<korvo::chain::signed_block_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::signed_block, jx::get_typename<const korvo::chain::signed_block>> {};

}  // namespace jx::raw
