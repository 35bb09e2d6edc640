#pragma once
// Everything of the BLS12-381 library.
#include <bls12-381/arithmetic.hpp>
#include <bls12-381/fp.hpp>
#include <bls12-381/g.hpp>
#include <bls12-381/pairing.hpp>
#include <bls12-381/scalar.hpp>
#include <bls12-381/sha256.hpp>
#include <bls12-381/signatures.hpp>
