/*
 * Implements point arithmetic, byte encodings and map-to-curve for the BLS12-381 groups G1 (over
 * fp) and G2 (over fp2). A point (X, Y, Z) is Jacobian: it stands for (X/Z², Y/Z³), and Z = 0 is
 * infinity. The templates in the first anonymous namespace serve both point types, and many
 * members of g1 and g2 just forward to them. Decoding runs from bytes through a range check and an
 * optional curve check to a point. Mapping runs simplified SWU onto an isogenous curve, then the
 * isogeny, then cofactor clearing, in that order. Subgroup membership is a separate test,
 * inCorrectSubgroup, which the decoders do not run.
 */
#include <bls12-381/g.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace bls12_381 {

// The limbs go in as they stand, least significant first, with no conversion. They must therefore
// already be in the Montgomery form the arithmetic works on; compare fromCompressedBytesBE, which
// has to call toMont after building an fp from plain limbs. Both macros are undefined again after
// the tables.
#define FPV(...) fp(std::array<uint64_t, 6>{__VA_ARGS__})
#define FP2V(a, b) fp2(std::array<fp, 2>{a, b})

// constinit makes the compiler reject anything but constant initialization, so one() already
// returns a usable point while other static objects are still being constructed.
constinit const g1 g1::BASE = g1(std::array<fp, 3>{fp(std::array<uint64_t, 6>{0x5cb38790fd530c16ULL, 0x7817fc679976fff5ULL, 0x154f95c7143ba1c1ULL, 0xf0ae6acdf3d0e747ULL, 0xedce6ecc21dbf440ULL, 0x120177419e0bfb75ULL}),
                                                   fp(std::array<uint64_t, 6>{0xbaac93d50ce72271ULL, 0x8c22631a7918fd8eULL, 0xdd595f13570725ceULL, 0x51ac582950405194ULL, 0x0e1c8c3fad0059c0ULL, 0x0bbc3efc5008a26aULL}),
                                                   fp(std::array<uint64_t, 6>{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL})});

constinit const g2 g2::BASE = g2(std::array<fp2, 3>{
   FP2V(FPV(0xf5f28fa202940a10ULL, 0xb3f5fb2687b4961aULL, 0xa1a893b53e2ae580ULL, 0x9894999d1a3caee9ULL, 0x6f67b7631863366bULL, 0x058191924350bcd7ULL),
      FPV(0xa5a9c0759e23f606ULL, 0xaaa0c59dbccd60c3ULL, 0x3bb17e18e2867806ULL, 0x1b1ab6cc8541b367ULL, 0xc2b6ed0ef2158547ULL, 0x11922a097360edf3ULL)),
   FP2V(FPV(0x4c730af860494c4aULL, 0x597cfa1f5e369c5aULL, 0xe7e6856caa0a635aULL, 0xbbefb5e96e0d495fULL, 0x07d3a975f0ef25a2ULL, 0x0083fd8e7e80dae5ULL),
      FPV(0xadc0fc92df64b05dULL, 0x18aa270a2b1461dcULL, 0x86adac6a3be4eba0ULL, 0x79495c4ec93da33aULL, 0xe7175850a43ccaedULL, 0x0b2bc2a163de1bf2ULL)),
   FP2V(fp(std::array<uint64_t, 6>{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}), fp())});

namespace {

// Simplified SWU constants of G1 (isogenous curve y^2 = x^3 + A'x + B', Z = 11).
constinit const fp g1_swu_z = FPV(0x886c00000023ffdcULL, 0x0f70008d3090001dULL, 0x77672417ed5828c3ULL, 0x9dac23e943dc1740ULL, 0x50553f1b9c131521ULL, 0x078c712fbe0ab6e8ULL);
// −1/Z replaces the factor 1 + 1/(Z²u⁴ + Zu²) when its denominator is zero. Multiplied by −B/A it
// gives x1 = B/(Z·A), the exceptional value of the map.
constinit const fp g1_swu_minus_inv_z = FPV(0x0e8a2e8ba2e83e10ULL, 0x5b28ba2ca4d745d1ULL, 0x678cd5473847377aULL, 0x4c506dd8a8076116ULL, 0x9bcb227d79284139ULL, 0x0e8d3154b0ba099aULL);
constinit const fp g1_swu_a = FPV(0x2f65aa0e9af5aa51ULL, 0x86464c2d1e8416c3ULL, 0xb85ce591b7bd31e2ULL, 0x27e11c91b5f24e7cULL, 0x28376eda6bfc1835ULL, 0x155455c3e5071d85ULL);
constinit const fp g1_swu_b = FPV(0xfb996971fe22a1e0ULL, 0x9aa93eb35b742d6fULL, 0x8c476013de99c5c4ULL, 0x873e27c3a221e571ULL, 0xca72b5e45a52d888ULL, 0x06824061418a386bULL);
// −B/A is the common factor of x1 in both the regular and the exceptional case. Keeping it as a
// constant saves an inversion of A on each call.
constinit const fp g1_swu_minus_b_over_a = FPV(0x052583c93555a7feULL, 0x3b40d72430f93c82ULL, 0x1b75faa0105ec983ULL, 0x2527e7dc63851767ULL, 0x99fffd1f34fc181dULL, 0x097cab54770ca0d3ULL);

// The 11-isogeny to G1's curve: four polynomials, constant term first, padded to 16 terms.
constinit const std::array<fp, 16> g1_iso_x_num = {FPV(0x4d18b6f3af00131cULL, 0x19fa219793fee28cULL, 0x3f2885f1467f19aeULL, 0x23dcea34f2ffb304ULL, 0xd15b58d2ffc00054ULL, 0x0913be200a20bef4ULL), FPV(0x898985385cdbbd8bULL, 0x3c79e43cc7d966aaULL, 0x1597e193f4cd233aULL, 0x8637ef1e4d6623adULL, 0x11b22deed20d827bULL, 0x07097bc5998784adULL), FPV(0xa542583a480b664bULL, 0xfc7169c026e568c6ULL, 0x5ba2ef314ed8b5a6ULL, 0x5b5491c05102f0e7ULL, 0xdf6e99707d2a0079ULL, 0x0784151ed7605524ULL), FPV(0x494e212870f72741ULL, 0xab9be52fbda43021ULL, 0x26f5577994e34c3dULL, 0x049dfee82aefbd60ULL, 0x65dadd7828505289ULL, 0x0e93d431ea011aebULL), FPV(0x90ee774bd6a74d45ULL, 0x7ada1c8a41bfb185ULL, 0x0f1a8953b325f464ULL, 0x104c24211be4805cULL, 0x169139d319ea7a8fULL, 0x09f20ead8e532bf6ULL), FPV(0x6ddd93e2f43626b7ULL, 0xa5482c9aa1ccd7bdULL, 0x143245631883f4bdULL, 0x2e0a94ccf77ec0dbULL, 0xb0282d480e56489fULL, 0x18f4bfcbb4368929ULL), FPV(0x23c5f0c953402dfdULL, 0x7a43ff6958ce4fe9ULL, 0x2c390d3d2da5df63ULL, 0xd0df5c98e1f9d70fULL, 0xffd89869a572b297ULL, 0x1277ffc72f25e8feULL), FPV(0x79f4f0490f06a8a6ULL, 0x85f894a88030fd81ULL, 0x12da3054b18b6410ULL, 0xe2a57f6505880d65ULL, 0xbba074f260e400f1ULL, 0x08b76279f621d028ULL), FPV(0xe67245ba78d5b00bULL, 0x8456ba9a1f186475ULL, 0x7888bff6e6b33bb4ULL, 0xe21585b9a30f86cbULL, 0x05a69cdcef55feeeULL, 0x09e699dd9adfa5acULL), FPV(0x0de5c357bff57107ULL, 0x0a0db4ae6b1a10b2ULL, 0xe256bb67b3b3cd8dULL, 0x8ad456574e9db24fULL, 0x0443915f50fd4179ULL, 0x098c4bf7de8b6375ULL), FPV(0xe6b0617e7dd929c7ULL, 0xfe6e37d442537375ULL, 0x1dafdeda137a489eULL, 0xe4efd1ad3f767cebULL, 0x4a51d8667f0fe1cfULL, 0x054fdf4bbf1d821cULL), FPV(0x72db2a50658d767bULL, 0x8abf91faa257b3d5ULL, 0xe969d6833764ab47ULL, 0x464170142a1009ebULL, 0xb14f01aadb30be2fULL, 0x18ae6a856f40715dULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)};
// The zero entries at the end only pad this polynomial to the length of the longest one, so
// isogenyMapG1 can pass 16 for each table. Leading zero coefficients do not change what horner
// returns.
constinit const std::array<fp, 16> g1_iso_x_den = {FPV(0xb962a077fdb0f945ULL, 0xa6a9740fefda13a0ULL, 0xc14d568c3ed6c544ULL, 0xb43fc37b908b133eULL, 0x9c0b3ac929599016ULL, 0x0165aa6c93ad115fULL), FPV(0x23279a3ba506c1d9ULL, 0x92cfca0a9465176aULL, 0x3b294ab13755f0ffULL, 0x116dda1c5070ae93ULL, 0xed4530924cec2045ULL, 0x083383d6ed81f1ceULL), FPV(0x9885c2a6449fecfcULL, 0x4a2b54ccd37733f0ULL, 0x17da9ffd8738c142ULL, 0xa0fba72732b3fafdULL, 0xff364f36e54b6812ULL, 0x0f29c13c660523e2ULL), FPV(0xe349cc118278f041ULL, 0xd487228f2f3204fbULL, 0xc9d325849ade5150ULL, 0x43a92bd69c15c2dfULL, 0x1c2c7844bc417be4ULL, 0x12025184f407440cULL), FPV(0x587f65ae6acb057bULL, 0x1444ef325140201fULL, 0xfbf995e71270da49ULL, 0xccda066072436a42ULL, 0x7408904f0f186bb2ULL, 0x13b93c63edf6c015ULL), FPV(0xfb918622cd141920ULL, 0x4a4c64423ecaddb4ULL, 0x0beb232927f7fb26ULL, 0x30f94df6f83a3dc2ULL, 0xaeedd424d780f388ULL, 0x06cc402dd594bbebULL), FPV(0xd41f761151b23f8fULL, 0x32a92465435719b3ULL, 0x64f436e888c62cb9ULL, 0xdf70a9a1f757c6e4ULL, 0x6933a38d5b594c81ULL, 0x0c6f7f7237b46606ULL), FPV(0x693c08747876c8f7ULL, 0x22c9850bf9cf80f0ULL, 0x8e9071dab950c124ULL, 0x89bc62d61c7baf23ULL, 0xbc6be2d8dad57c23ULL, 0x17916987aa14a122ULL), FPV(0x1be3ff439c1316fdULL, 0x9965243a7571dfa7ULL, 0xc7f7f62962f5cd81ULL, 0x32c6aa9af394361cULL, 0xbbc2ee18e1c227f4ULL, 0x0c102cbac531bb34ULL), FPV(0x997614c97bacbf07ULL, 0x61f86372b99192c0ULL, 0x5b8c95fc14353fc3ULL, 0xca2b066c2a87492fULL, 0x16178f5bbf698711ULL, 0x12a6dcd7f0f4e0e8ULL), FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL), FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)};
constinit const std::array<fp, 16> g1_iso_y_num = {FPV(0x2b567ff3e2837267ULL, 0x1d4d9e57b958a767ULL, 0xce028fea04bd7373ULL, 0xcc31a30a0b6cd3dfULL, 0x7d7b18a682692693ULL, 0x0d300744d42a0310ULL), FPV(0x99c2555fa542493fULL, 0xfe7f53cc4874f878ULL, 0x5df0608b8f97608aULL, 0x14e03832052b49c8ULL, 0x706326a6957dd5a4ULL, 0x0a8dadd9c2414555ULL), FPV(0x13d942922a5cf63aULL, 0x357e33e36e261e7dULL, 0xcf05a27c8456088dULL, 0x0000bd1de7ba50f0ULL, 0x83d0c7532f8c1fdeULL, 0x13f70bf38bbf2905ULL), FPV(0x5c57fd95bfafbdbbULL, 0x28a359a65e541707ULL, 0x3983ceb4f6360b6dULL, 0xafe19ff6f97e6d53ULL, 0xb3468f4550192bf7ULL, 0x0bb6cde49d8ba257ULL), FPV(0x590b62c7ff8a513fULL, 0x314b4ce372cacefdULL, 0x6bef32ce94b8a800ULL, 0x6ddf84a095713d5fULL, 0x64eace4cb0982191ULL, 0x0386213c651b888dULL), FPV(0xa5310a31111bbcddULL, 0xa14ac0f5da148982ULL, 0xf9ad9cc95423d2e9ULL, 0xaa6ec095283ee4a7ULL, 0xcf5b1f022e1c9107ULL, 0x01fddf5aed881793ULL), FPV(0x65a572b0d7a7d950ULL, 0xe25c2d8183473a19ULL, 0xc2fcebe7cb877dbdULL, 0x05b2d36c769a89b0ULL, 0xba12961be86e9efbULL, 0x07eb1b29c1dfde1fULL), FPV(0x93e09572f7c4cd24ULL, 0x364e929076795091ULL, 0x8569467e68af51b5ULL, 0xa47da89439f5340fULL, 0xf4fa918082e44d64ULL, 0x0ad52ba3e6695a79ULL), FPV(0x911429844e0d5f54ULL, 0xd03f51a3516bb233ULL, 0x3d587e5640536e66ULL, 0xfa86d2a3a9a73482ULL, 0xa90ed5adf1ed5537ULL, 0x149c9c326a5e7393ULL), FPV(0x462bbeb03c12921aULL, 0xdc9af5fa0a274a17ULL, 0x9a558ebde836ebedULL, 0x649ef8f11a4fae46ULL, 0x8100e1652b3cdc62ULL, 0x1862bd62c291dacbULL), FPV(0x05c9b8ca89f12c26ULL, 0x0194160fa9b9ac4fULL, 0x6a643d5a6879fa2cULL, 0x14665bdd8846e19dULL, 0xbb1d0d53af3ff6bfULL, 0x12c7e1c3b28962e5ULL), FPV(0xb55ebf900b8a3e17ULL, 0xfedc77ec1a9201c4ULL, 0x1f07db10ea1a4df4ULL, 0x0dfbd15dc41a594dULL, 0x389547f2334a5391ULL, 0x02419f98165871a4ULL), FPV(0xb416af000745fc20ULL, 0x8e563e9d1ea6d0f5ULL, 0x7c763e17763a0652ULL, 0x01458ef0159ebbefULL, 0x8346fe421f96bb13ULL, 0x0d2d7b829ce324d2ULL), FPV(0x93096bb538d64615ULL, 0x6f2a2619951d823aULL, 0x8f66b3ea59514fa4ULL, 0xf563e63704f7092fULL, 0x724b136c4cf2d9faULL, 0x046959cfcfd0bf49ULL), FPV(0xea748d4b6e405346ULL, 0x91e9079c2c02d58fULL, 0x41064965946d9b59ULL, 0xa06731f1d2bbe1eeULL, 0x07f897e267a33f1bULL, 0x1017290919210e5fULL), FPV(0x872aa6c17d985097ULL, 0xeecc53161264562aULL, 0x07afe37afff55002ULL, 0x54759078e5be6838ULL, 0xc4b92d15db8acca8ULL, 0x106d87d1b51d13b9ULL)};
constinit const std::array<fp, 16> g1_iso_y_den = {FPV(0xeb6c359d47e52b1cULL, 0x18ef5f8a10634d60ULL, 0xddfa71a0889d5b7eULL, 0x723e71dcc5fc1323ULL, 0x52f45700b70d5c69ULL, 0x0a8b981ee47691f1ULL), FPV(0x616a3c4f5535b9fbULL, 0x6f5f037395dbd911ULL, 0xf25f4cc5e35c65daULL, 0x3e50dffea3c62658ULL, 0x6a33dca523560776ULL, 0x0fadeff77b6bfe3eULL), FPV(0x2be9b66df470059cULL, 0x24a2c159a3d36742ULL, 0x115dbe7ad10c2a37ULL, 0xb6634a652ee5884dULL, 0x04fe8bb2b8d81af4ULL, 0x01c2a7a256fe9c41ULL), FPV(0xf27bf8ef3b75a386ULL, 0x898b367476c9073fULL, 0x24482e6b8c2f4e5fULL, 0xc8e0bbd6fe110806ULL, 0x59b0c17f7631448aULL, 0x11037cd58b3dbfbdULL), FPV(0x31c7912ea267eec6ULL, 0x1dbf6f1c5fcdb700ULL, 0xd30d4fe3ba86fdb1ULL, 0x3cae528fbee9a2a4ULL, 0xb1cce69b6aa9ad9aULL, 0x044393bb632d94fbULL), FPV(0xc66ef6efeeb5c7e8ULL, 0x9824c289dd72bb55ULL, 0x71b1a4d2f119981dULL, 0x104fc1aafb0919ccULL, 0x0e49df01d942a628ULL, 0x096c3a09773272d4ULL), FPV(0x9abc11eb5fadeff4ULL, 0x32dca50a885728f0ULL, 0xfb1fa3721569734cULL, 0xc4b76271ea6506b3ULL, 0xd466a75599ce728eULL, 0x0c81d4645f4cb6edULL), FPV(0x4199f10e5b8be45bULL, 0xda64e495b1e87930ULL, 0xcb353efe9b33e4ffULL, 0x9e9efb24aa6424c6ULL, 0xf08d33680a237465ULL, 0x0d3378023e4c7406ULL), FPV(0x7eb4ae92ec74d3a5ULL, 0xc341b4aa9fac3497ULL, 0x5be603899e907687ULL, 0x03bfd9cca75cbdebULL, 0x564c2935a96bfa93ULL, 0x0ef3c33371e2fdb5ULL), FPV(0x7ee91fd449f6ac2eULL, 0xe5d5bd5cb9357a30ULL, 0x773a8ca5196b1380ULL, 0xd0fda172174ed023ULL, 0x6cb95e0fa776aeadULL, 0x0d22d5a40cec7cffULL), FPV(0xf727e09285fd8519ULL, 0xdc9d55a83017897bULL, 0x7549d8bd057894aeULL, 0x178419613d90d8f8ULL, 0xfce95ebdeb5b490aULL, 0x0467ffaef23fc49eULL), FPV(0xc1769e6a7c385f1bULL, 0x79bc930deac01c03ULL, 0x5461c75a23ede3b5ULL, 0x6e20829e5c230c45ULL, 0x828e0f1e772a53cdULL, 0x116aefa749127bffULL), FPV(0x101c10bf2744c10aULL, 0xbbf18d053a6a3154ULL, 0xa0ecf39ef026f602ULL, 0xfc009d4996dc5153ULL, 0xb9000209d5bd08d3ULL, 0x189e5fe4470cd73cULL), FPV(0x7ebd546ca1575ed2ULL, 0xe47d5a981d081b55ULL, 0x57b2b625b6d4ca21ULL, 0xb0a1ba04228520ccULL, 0x98738983c2107ff3ULL, 0x13dddbc4799d81d6ULL), FPV(0x09319f2e39834935ULL, 0x039e952cbdb05c21ULL, 0x55ba77a9a2f76493ULL, 0xfd04e3dfc6086467ULL, 0xfb95832e7d78742eULL, 0x0ef9c24eccaf5e0eULL), FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL)};

// Simplified SWU constants of G2 (A' = 240u, B' = 1012(1 + u), Z = -(2 + u)).
constinit const fp2 g2_swu_z = FP2V(FPV(0x87ebfffffff9555cULL, 0x656fffe5da8ffffaULL, 0x0fd0749345d33ad2ULL, 0xd951e663066576f4ULL, 0xde291a3d41e980d3ULL, 0x0815664c7dfe040dULL),
      FPV(0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL, 0xeca8f3318332bb7aULL, 0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL));
// −1/Z plays the same part in swuMapG2 as its G1 counterpart does in swuMapG1. It has to match
// g2_swu_z, so the two constants change together.
constinit const fp2 g2_swu_minus_inv_z = FP2V(FPV(0xacd0000000011110ULL, 0x9dd9999dc88ccccdULL, 0xb5ca2ac9b76352bfULL, 0xf1b574bcf4bc90ceULL, 0x42dab41f28a77081ULL, 0x132fc6ac14cd1e12ULL),
      FPV(0xe396ffffffff2223ULL, 0x4fbf332fcd0d9998ULL, 0x0c4bbd3c1aff4cc4ULL, 0x6b9c91267926ca58ULL, 0x29ae4da6aef7f496ULL, 0x10692e942f195791ULL));
constinit const fp2 g2_swu_a = FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0xe53a000003135242ULL, 0x01080c0fdef80285ULL, 0xe7889edbe340f6bdULL, 0x0b51375126310601ULL, 0x02d6985717c744abULL, 0x1220b4e979ea5467ULL));
constinit const fp2 g2_swu_b = FP2V(FPV(0x22ea00000cf89db2ULL, 0x6ec832df71380aa4ULL, 0x6e1b94403db5a66eULL, 0x75bf3c53a79473baULL, 0x3dd3a569412c0a34ULL, 0x125cdb5e74dc4fd1ULL),
      FPV(0x22ea00000cf89db2ULL, 0x6ec832df71380aa4ULL, 0x6e1b94403db5a66eULL, 0x75bf3c53a79473baULL, 0x3dd3a569412c0a34ULL, 0x125cdb5e74dc4fd1ULL));
constinit const fp2 g2_swu_minus_b_over_a = FP2V(FPV(0x903c555555474fb3ULL, 0x5f98cc95ce451105ULL, 0x9f8e582eefe0fadeULL, 0xc68946b6aebbd062ULL, 0x467a4ad10ee6de53ULL, 0x0e7146f483e23a05ULL),
      FPV(0x29c2aaaaaab85af8ULL, 0xbf133368e30eeefaULL, 0xc7a27a7206cffb45ULL, 0x9dee04ce44c9425cULL, 0x04a15ce53464ce83ULL, 0x0b8fcaf5b59dac95ULL));

// The 3-isogeny to G2's curve, constant term first.
constinit const std::array<fp2, 4> g2_iso_x_num = {FP2V(FPV(0x47f671c71ce05e62ULL, 0x06dd57071206393eULL, 0x7c80cd2af3fd71a2ULL, 0x048103ea9e6cd062ULL, 0xc54516acc8d037f6ULL, 0x13808f550920ea41ULL),
      FPV(0x47f671c71ce05e62ULL, 0x06dd57071206393eULL, 0x7c80cd2af3fd71a2ULL, 0x048103ea9e6cd062ULL, 0xc54516acc8d037f6ULL, 0x13808f550920ea41ULL)), FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x5fe55555554c71d0ULL, 0x873fffdd236aaaa3ULL, 0x6a6b4619b26ef918ULL, 0x21c2888408874945ULL, 0x2836cda7028cabc5ULL, 0x0ac73310a7fd5abdULL)), FP2V(FPV(0x0a0c5555555971c3ULL, 0xdb0c00101f9eaaaeULL, 0xb1fb2f941d797997ULL, 0xd3960742ef416e1cULL, 0xb70040e2c20556f4ULL, 0x149d7861e581393bULL),
      FPV(0xaff2aaaaaaa638e8ULL, 0x439fffee91b55551ULL, 0xb535a30cd9377c8cULL, 0x90e144420443a4a2ULL, 0x941b66d3814655e2ULL, 0x0563998853fead5eULL)), FP2V(FPV(0x40aac71c71c725edULL, 0x190955557a84e38eULL, 0xd817050a8f41abc3ULL, 0xd86485d4c87f6fb1ULL, 0x696eb479f885d059ULL, 0x198e1a74328002d2ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL))};
// The denominator of x has degree two. The fourth entry is zero padding, and isogenyMap evaluates
// just the first three.
constinit const std::array<fp2, 4> g2_iso_x_den = {FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x1f3affffff13ab97ULL, 0xf25bfc611da3ff3eULL, 0xca3757cb3819b208ULL, 0x3e6427366f8cec18ULL, 0x03977bc86095b089ULL, 0x04f69db13f39a952ULL)), FP2V(FPV(0x447600000027552eULL, 0xdcb8009a43480020ULL, 0x6f7ee9ce4a6e8b59ULL, 0xb10330b7c0a95bc6ULL, 0x6140b1fcfb1e54b7ULL, 0x0381be097f0bb4e1ULL),
      FPV(0x7588ffffffd8557dULL, 0x41f3ff646e0bffdfULL, 0xf7b1e8d2ac426acaULL, 0xb3741acd32dbb6f8ULL, 0xe9daf5b9482d581fULL, 0x167f53e0ba7431b8ULL)), FP2V(FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL)), FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL))};
constinit const std::array<fp2, 4> g2_iso_y_num = {FP2V(FPV(0x96d8f684bdfc77beULL, 0xb530e4f43b66d0e2ULL, 0x184a88ff379652fdULL, 0x57cb23ecfae804e1ULL, 0x0fd2e39eada3eba9ULL, 0x08c8055e31c5d5c3ULL),
      FPV(0x96d8f684bdfc77beULL, 0xb530e4f43b66d0e2ULL, 0x184a88ff379652fdULL, 0x57cb23ecfae804e1ULL, 0x0fd2e39eada3eba9ULL, 0x08c8055e31c5d5c3ULL)), FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0xbf0a71c71c91b406ULL, 0x4d6d55d28b7638fdULL, 0x9d82f98e5f205aeeULL, 0xa27aa27b1d1a18d5ULL, 0x02c3b2b2d2938e86ULL, 0x0c7d13420b09807fULL)), FP2V(FPV(0xd7f9555555531c74ULL, 0x21cffff748daaaa8ULL, 0x5a9ad1866c9bbe46ULL, 0x4870a2210221d251ULL, 0x4a0db369c0a32af1ULL, 0x02b1ccc429ff56afULL),
      FPV(0xe205aaaaaaac8e37ULL, 0xfcdc000768795556ULL, 0x0c96011a8a1537ddULL, 0x1c06a963f163406eULL, 0x010df44c82a881e6ULL, 0x174f45260f808febULL)), FP2V(FPV(0xa470bda12f67f35cULL, 0xc0fe38e23327b425ULL, 0xc9d3d0f2c6f0678dULL, 0x1c55c9935b5a982eULL, 0x27f6c0e2f0746764ULL, 0x117c5e6e28aa9054ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL))};
constinit const std::array<fp2, 4> g2_iso_y_den = {FP2V(FPV(0x0162fffffa765adfULL, 0x8f7bea480083fb75ULL, 0x561b3c2259e93611ULL, 0x11e19fc1a9c875d5ULL, 0xca713efc00367660ULL, 0x03c6a03d41da1151ULL),
      FPV(0x0162fffffa765adfULL, 0x8f7bea480083fb75ULL, 0x561b3c2259e93611ULL, 0x11e19fc1a9c875d5ULL, 0xca713efc00367660ULL, 0x03c6a03d41da1151ULL)), FP2V(FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL),
      FPV(0x5db0fffffd3b02c5ULL, 0xd713f52358ebfdbaULL, 0x5ea60761a84d161aULL, 0xbb2c75a34ea6c44aULL, 0x0ac6735921c1119bULL, 0x0ee3d913bdacfbf6ULL)), FP2V(FPV(0x66b10000003affc5ULL, 0xcb1400e764ec0030ULL, 0xa73e5eb56fa5d106ULL, 0x8984c913a0fe09a9ULL, 0x11e10afb78ad7f13ULL, 0x05429d0e3e918f52ULL),
      FPV(0x534dffffffc4aae6ULL, 0x5397ff174c67ffcfULL, 0xbff273eb870b251dULL, 0xdaf2827152870915ULL, 0x393a9cbaca9e2dc3ULL, 0x14be74dbfaee5748ULL)), FP2V(FPV(0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL),
      FPV(0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL))};

#undef FPV
#undef FP2V

// ----------------------------------------------------------------- group law, shared by G1, G2

template <class P>
void double_assign(P& p) {
   using F = decltype(p.x);
   // Infinity doubles to itself, and returning here keeps repeated doubling of an empty
   // accumulator cheap. The formulas below are for curves y² = x³ + b: with no linear term, the
   // slope numerator is just 3X².
   if (p.z.isZero()) return;
   const F a = p.x.square();
   const F b = p.y.square();
   const F c = b.square();
   // (X + Y²)² − X² − Y⁴ equals 2XY², so after the doubling d is 4XY². This trades a
   // multiplication for a squaring.
   F d = p.x.add(b).square().subtract(a).subtract(c).dbl();
   const F e = a.dbl().add(a);
   const F f = e.square();
   // This needs the old y, so it is computed before p.y is overwritten. Likewise, the line for p.y
   // below relies on p.x already holding the new x.
   const F z3 = p.y.multiply(p.z).dbl();
   p.x = f.subtract(d.dbl());
   p.y = e.multiply(d.subtract(p.x)).subtract(c.dbl().dbl().dbl());
   p.z = z3;
}

template <class P>
void add_assign(P& p, const P& q) {
   using F = decltype(p.x);
   // Infinity on either side is handled first, because the general formulas multiply by both z
   // values and would turn the other operand into infinity too. Each read of q comes before the
   // coordinates of p are written, so q may be the same object as p.
   if (p.z.isZero()) {
      p = q;
      return;
   }
   if (q.z.isZero()) return;
   // With q.z one, the products by q.z and its square return their other factor unchanged,
   // so skipping them (a mixed addition) gives exactly the same coordinates.
   const bool q_affine = q.z.isOne();
   // u1, u2 and s1, s2 are the two x and the two y coordinates scaled to the common denominators
   // (z1·z2)² and (z1·z2)³. They can then be compared and subtracted without an inversion.
   const F z1z1 = p.z.square();
   const F u2 = q.x.multiply(z1z1);
   const F s2 = q.y.multiply(p.z).multiply(z1z1);
   const F z2z2 = q_affine ? q.z : q.z.square();
   const F u1 = q_affine ? p.x : p.x.multiply(z2z2);
   const F s1 = q_affine ? p.y : p.y.multiply(q.z).multiply(z2z2);
   // With equal x the difference h is zero, and the general formulas would yield z = 0 whatever
   // the true sum is. Equal y means the same point, which has to be doubled; otherwise the points
   // are negatives of each other and the sum is infinity.
   if (u1.equal(u2)) {
      if (s1.equal(s2)) {
         double_assign(p);
      } else {
         // A default-constructed P is relied on to have z zero. Setting y to one gives the same
         // (0, 1, 0) shape that zero() returns.
         p = P();
         p.y = F::one();
      }
      return;
   }
   // h is the x difference and r is twice the y difference. The factor 2 is carried through i =
   // (2h)² and z3 = 2·z1·z2·h, so it cancels in the affine result and no halving is needed.
   const F h = u2.subtract(u1);
   const F i = h.dbl().square();
   const F j = h.multiply(i);
   const F r = s2.subtract(s1).dbl();
   const F v = u1.multiply(i);
   const F x3 = r.square().subtract(j).subtract(v.dbl());
   const F y3 = r.multiply(v.subtract(x3)).subtract(s1.multiply(j).dbl());
   // (z1 + z2)^2 − z1^2 − z2^2 = 2·z1·z2, which is 2·z1 when z2 is one.
   const F z3 = (q_affine ? p.z.dbl() : p.z.add(q.z).square().subtract(z1z1).subtract(z2z2)).multiply(h);
   p.x = x3;
   p.y = y3;
   p.z = z3;
}

template <class P>
bool points_equal(const P& a, const P& b) {
   // One point has many Jacobian triples, so coordinates cannot be compared directly.
   // Cross-multiplying tests x1·z2² = x2·z1² and y1·z2³ = y2·z1³ without inversions. For example,
   // (2, 3, 1) and (8, 24, 2) are equal: 2·4 = 8·1 and 3·8 = 24·1. Infinity equals only infinity,
   // whatever its x and y hold.
   if (a.z.isZero()) return b.z.isZero();
   if (b.z.isZero()) return false;
   const auto z1z1 = a.z.square();
   const auto z2z2 = b.z.square();
   if (!a.x.multiply(z2z2).equal(b.x.multiply(z1z1))) return false;
   return a.y.multiply(z2z2.multiply(b.z)).equal(b.y.multiply(z1z1.multiply(a.z)));
}

template <class P, class F>
bool on_curve(const P& p, const F& b) {
   // Infinity counts as on the curve. For other points, multiplying y² = x³ + b by z⁶ gives Y² =
   // X³ + b·Z⁶, which needs no inversion.
   if (p.z.isZero()) return true;
   const F y2 = p.y.square();
   const F x3 = p.x.square().multiply(p.x);
   const F z2 = p.z.square();
   const F z6 = z2.square().multiply(z2);
   return y2.equal(x3.add(z6.multiply(b)));
}

template <class P>
P to_affine(const P& p) {
   using F = decltype(p.x);
   // Infinity has no affine form and comes back unchanged with z still zero, so a caller that
   // reads x and y must test for it first. A point with z one is already affine and costs no
   // inversion.
   if (p.z.isZero() || p.z.isOne()) return p;
   const F t = p.z.inverse();
   const F t2 = t.square();
   P r;
   r.x = p.x.multiply(t2);
   r.y = p.y.multiply(t2.multiply(t));
   r.z = F::one();
   return r;
}

template <class P>
P weighted_sum(std::span<const P> points, std::span<const std::array<uint64_t, 4>> scalars,
               const std::function<void()>& yield) {
   // Bucket method: the scalars are cut into c-bit digits, one window per digit position. In each
   // window a point is added to the bucket of its digit, and the buckets are then combined. If the
   // spans differ in length, the surplus entries of the longer one are ignored; with no entries
   // the result is infinity.
   const size_t n = points.size() < scalars.size() ? points.size() : scalars.size();
   size_t c = 3;
   if (n >= 32) {
      // The window widens with the number of points, since more points share the cost of combining
      // the buckets. For n = 32, bitlen is 6 and c is 4; for n = 1024, bitlen is 11 and c is 5.
      // The builtin is undefined for zero, which the n >= 32 test excludes.
      const size_t bitlen = 64 - static_cast<size_t>(__builtin_clzll(n));
      c = bitlen / 3 + 2;
   }
   const size_t num_buckets = (size_t{1} << c) - 1;
   // This is 256/c rounded up, so the windows cover whole 256-bit scalars, reduced or not. With c
   // = 3 there are 86 windows, the last starting at bit 255. Digit zero needs no bucket, hence 2^c
   // − 1 buckets.
   const size_t num_windows = 255 / c + 1;
   const uint64_t mask = (uint64_t{1} << c) - 1;
   // Calling an empty std::function throws, so emptiness is tested once here. A callback that is
   // set runs at indices divisible by 256 in the loops over buckets and points, which gives the
   // caller regular control during a long sum.
   const bool can_yield = static_cast<bool>(yield);
   std::vector<P> buckets(num_buckets);
   std::vector<P> window_sums;
   window_sums.reserve(num_windows);
   for (size_t w = 0; w < num_windows; ++w) {
      const size_t o = w * c;
      for (size_t j = 0; j < num_buckets; ++j) {
         if (can_yield && (j & 0xff) == 0) yield();
         // The bucket vector is reused by each window, so what the previous window left must be
         // cleared before any point is added.
         buckets[j] = P::zero();
      }
      const size_t q = o / 64;
      const size_t s = o % 64;
      for (size_t i = 0; i < n; ++i) {
         if (can_yield && (i & 0xff) == 0) yield();
         if (q >= 4) continue;
         const auto& k = scalars[i];
         uint64_t digit;
         if (q <= 2) {
            // A digit may straddle two words. With c = 3 and w = 21 the offset is 63, so q = 0 and
            // s = 63: the top bit of word 0 becomes bit 0 of the digit and the two lowest bits of
            // word 1 follow. The test on s avoids a shift by 64, which is undefined. In the last
            // word the bits beyond 255 read as zero.
            digit = k[q] >> s;
            if (s != 0) digit |= k[q + 1] << (64 - s);
         } else {
            digit = k[3] >> s;
         }
         digit &= mask;
         if (digit != 0) buckets[digit - 1].addAssign(points[i]);
      }
      P sum = P::zero();
      P acc = P::zero();
      // This running sum weights bucket j by j + 1 without scalar multiplications. With three
      // buckets B1, B2, B3, sum takes the values B3, B3+B2, B3+B2+B1, and these add up in acc to
      // 3·B3 + 2·B2 + B1.
      for (size_t j = num_buckets; j-- > 0;) {
         if (can_yield && (j & 0xff) == 0) yield();
         sum.addAssign(buckets[j]);
         acc.addAssign(sum);
      }
      window_sums.push_back(acc);
   }
   P result = P::zero();
   // Windows are combined from the most significant down: c doublings shift the result by one
   // digit before the next window is added. The first doublings act on infinity and return at
   // once.
   for (size_t w = window_sums.size(); w-- > 0;) {
      for (size_t i = 0; i < c; ++i) result.doubleAssign();
      result.addAssign(window_sums[w]);
   }
   return result;
}

template <class F>
F horner(const F* coeffs, size_t count, const F& x) {
   // Coefficients are stored constant term first, so evaluation starts at the end of the table.
   // With {1, 2, 3} and x = 2, acc goes 3, 3·2+2 = 8, 8·2+1 = 17. count must be at least one,
   // since the last coefficient is read before the loop.
   F acc = coeffs[count - 1];
   for (size_t i = count - 1; i-- > 0;) acc = acc.multiply(x).add(coeffs[i]);
   return acc;
}

// ------------------------------------------------------------------ byte forms, shared by G1, G2

// Bytes of one coordinate: 48 for fp, 96 for fp2 (c0 then c1 in each byte order).
template <typename F>
constexpr size_t coord_size = std::is_same_v<F, fp> ? 48 : 96;

// The pointer carries no length: the fixed-size span is formed on trust that coord_size<F> bytes
// follow p. The public members ensure this by taking spans of exact size. An empty result means
// the conversion rejected the bytes.
template <typename F>
std::optional<F> read_coord(const uint8_t* p, conv_opt opt, bool be) {
   auto part = std::span<const uint8_t, coord_size<F>>(p, coord_size<F>);
   return be ? F::fromBytesBE(part, opt) : F::fromBytesLE(part, opt);
}

template <typename F>
void write_coord(const F& v, uint8_t* out, from_mont fm, bool be) {
   auto part = std::span<uint8_t, coord_size<F>>(out, coord_size<F>);
   if (be)
      v.toBytesBE(part, fm);
   else
      v.toBytesLE(part, fm);
}

/// Reads `count` coordinates (each below the modulus); false when one is not.
template <typename F>
bool read_coords(const uint8_t* in, size_t count, conv_opt opt, bool be, std::optional<F>* c) {
   // Range checking is switched on here whatever the caller passed, so opt.validate decides only
   // about the curve equation, and just into_mont is carried over. The array c must have room for
   // count entries; on failure the entries after the rejected one are left untouched.
   const conv_opt ranged{true, opt.into_mont};
   for (size_t i = 0; i < count; ++i) {
      c[i] = read_coord<F>(in + coord_size<F> * i, ranged, be);
      if (!c[i]) return false;
   }
   return true;
}

template <typename G>
std::optional<G> point_from_jacobian(const uint8_t* in, conv_opt opt, bool be) {
   using F = decltype(G::x);
   std::optional<F> c[3];
   if (!read_coords(in, 3, opt, be, c)) return std::nullopt;
   G p({*c[0], *c[1], *c[2]});
   // A z of zero passes this test with any x and y, because on_curve accepts infinity. A true
   // result says nothing about the subgroup.
   if (opt.validate && !p.isOnCurve()) return std::nullopt;
   return p;
}

/// All-zero coordinates stand for the point at infinity.
template <typename G>
std::optional<G> point_from_affine(const uint8_t* in, conv_opt opt, bool be) {
   using F = decltype(G::x);
   std::optional<F> c[2];
   if (!read_coords(in, 2, opt, be, c)) return std::nullopt;
   // This comes before the curve test because (0, 0) does not satisfy y² = x³ + b with b nonzero.
   // For the same reason the encoding cannot collide with that of a real point.
   if (c[0]->isZero() && c[1]->isZero()) return G::zero();
   G p({*c[0], *c[1], F::one()});
   if (opt.validate && !p.isOnCurve()) return std::nullopt;
   return p;
}

// Writes the coordinates as they are, without normalising. Two equal points with different z
// therefore give different bytes; the affine and compressed forms are the ones to compare.
template <typename G>
void write_jacobian(const G& p, uint8_t* out, from_mont fm, bool be) {
   using F = decltype(G::x);
   write_coord(p.x, out, fm, be);
   write_coord(p.y, out + coord_size<F>, fm, be);
   write_coord(p.z, out + 2 * coord_size<F>, fm, be);
}

/// The array form of a conversion that writes into a fixed-size span.
template <size_t N, typename Write>
std::array<uint8_t, N> bytes_of(Write&& write) {
   std::array<uint8_t, N> out{};
   write(std::span<uint8_t, N>(out));
   return out;
}

/// The point at infinity is written as all zeros.
template <typename G>
void write_affine(const G& p, uint8_t* out, from_mont fm, bool be) {
   using F = decltype(G::x);
   // Infinity has to be caught before affine(), which would return it unchanged and leave
   // arbitrary x and y to be written. point_from_affine turns the zeros back into infinity.
   if (p.isZero()) {
      std::fill(out, out + 2 * coord_size<F>, uint8_t{0});
      return;
   }
   const G a = p.affine();
   write_coord(a.x, out, fm, be);
   write_coord(a.y, out + coord_size<F>, fm, be);
}

} // namespace

// ----------------------------------------------------------------------------------------- G1

g1 g1::zero() { return g1({fp(), fp::one(), fp()}); }
g1 g1::one() { return BASE; }
bool g1::equal(const g1& o) const { return points_equal(*this, o); }
bool g1::isOnCurve() const { return on_curve(*this, fp::B); }
g1 g1::affine() const { return to_affine(*this); }
void g1::addAssign(const g1& o) { add_assign(*this, o); }
g1 g1::add(const g1& o) const {
   g1 r = *this;
   r.addAssign(o);
   return r;
}
void g1::doubleAssign() { double_assign(*this); }
g1 g1::dbl() const {
   g1 r = *this;
   r.doubleAssign();
   return r;
}
// Only y changes sign, so infinity stays infinity because z is kept. subtract and subtractAssign
// build on this, and since they add a temporary, their operand is not modified.
g1 g1::negate() const { return g1({x, y.negate(), z}); }
g1 g1::subtract(const g1& o) const { return add(o.negate()); }
void g1::subtractAssign(const g1& o) { addAssign(o.negate()); }

g1 g1::glvEndomorphism() const {
   // The result is affine, with z one. The map changes x alone, so phi() must leave x³ unchanged
   // for the image to remain on the curve.
   if (isZero()) return zero();
   const g1 a = affine();
   return g1({a.x.phi(), a.y, fp::one()});
}

bool g1::inCorrectSubgroup() const {
   // With φ the endomorphism above, this tests whether [m](2φ(P) − P − φ²(P)) − φ²(P) is infinity,
   // where m is the two-word constant. It replaces a multiplication by the 255-bit group order
   // with one by a scalar of at most 128 bits. The constant belongs to this exact combination, so
   // neither can change alone.
   if (isZero()) return true;
   const g1 s1 = glvEndomorphism();
   const g1 s2 = s1.glvEndomorphism();
   g1 t = s1.dbl();
   t.addAssign(negate());
   t.addAssign(s2.negate());
   t = t.scale<2>({0x0000000055555555ULL, 0x396c8c005555e156ULL});
   // The second φ²(P) is subtracted after the scaling and must stay outside it; it differs from
   // the one inside the scaled sum.
   t.addAssign(s2.negate());
   return t.isZero();
}

g1 g1::clearCofactor() const { return scale<1>(cofactorEFF); }

g1 g1::weightedSum(std::span<const g1> points, std::span<const std::array<uint64_t, 4>> scalars,
                   const std::function<void()>& yield) {
   return weighted_sum<g1>(points, scalars, yield);
}

// Simplified SWU map from u to a point of the isogenous curve y² = x³ + A·x + B, not of G1's own
// curve, so the result must go through isogenyMapG1 before it is used as a g1. There are two
// candidates, x1 and x2 = Z·u²·x1, and at least one has a square right-hand side.
std::pair<fp, fp> g1::swuMapG1(const fp& u) {
   const fp tv0 = g1_swu_z.multiply(u.square());
   fp tv1 = tv0.square();
   fp x1 = tv0.add(tv1).inverse();
   // The denominator is zero when u = 0 or Z·u² = −1, and inverse() is relied on to return zero
   // then. The flag must be taken before one is added, because afterwards the case can no longer
   // be recognised.
   const bool was_zero = x1.isZero();
   x1 = x1.add(fp::one());
   if (was_zero) x1 = g1_swu_minus_inv_z;
   x1 = x1.multiply(g1_swu_minus_b_over_a);
   const fp gx1 = x1.square().add(g1_swu_a).multiply(x1).add(g1_swu_b);
   const fp x2 = tv0.multiply(x1);
   // tv1 turns from (Zu²)² into (Zu²)³. Since x2 = Zu²·x1, the second right-hand side is
   // (Zu²)³·gx1, which costs one multiplication instead of a fresh evaluation. Z is not a square,
   // so for nonzero u neither is that factor, and gx2 is a square when gx1 is not.
   tv1 = tv0.multiply(tv1);
   const fp gx2 = gx1.multiply(tv1);
   fp xr, y2;
   if (gx1.isQuadraticNonResidue()) {
      xr = x2;
      y2 = gx2;
   } else {
      xr = x1;
      y2 = gx1;
   }
   fp yr;
   // The success flag is not needed, as y2 was chosen to be a square. Which of the two roots comes
   // back does not matter either, because the next line ties the sign of y to that of u.
   y2.sqrt(yr);
   if (yr.sign() != u.sign()) yr = yr.negate();
   return {xr, yr};
}

void g1::isogenyMapG1(fp& x, fp& y) {
   // The parameters are references that serve as input and output. All four polynomials must
   // therefore be evaluated at the old x before x is overwritten. The input has to be affine, and
   // y is scaled by yn/yd.
   const fp xn = horner(g1_iso_x_num.data(), 16, x);
   const fp xd = horner(g1_iso_x_den.data(), 16, x);
   const fp yn = horner(g1_iso_y_num.data(), 16, x);
   const fp yd = horner(g1_iso_y_den.data(), 16, x);
   x = xn.multiply(xd.inverse());
   y = y.multiply(yn).multiply(yd.inverse());
}

g1 g1::mapToCurve(const fp& u) {
   // The isogeny lands on G1's curve but not necessarily in the subgroup of prime order; the final
   // multiplication, the same one clearCofactor does, takes the point there.
   auto [x, y] = swuMapG1(u);
   isogenyMapG1(x, y);
   return g1({x, y, fp::one()}).scale<1>(cofactorEFF);
}

std::optional<g1> g1::fromJacobianBytesBE(std::span<const uint8_t, 144> in, conv_opt opt) {
   return point_from_jacobian<g1>(in.data(), opt, true);
}
std::optional<g1> g1::fromJacobianBytesLE(std::span<const uint8_t, 144> in, conv_opt opt) {
   return point_from_jacobian<g1>(in.data(), opt, false);
}
std::optional<g1> g1::fromAffineBytesBE(std::span<const uint8_t, 96> in, conv_opt opt) {
   return point_from_affine<g1>(in.data(), opt, true);
}
std::optional<g1> g1::fromAffineBytesLE(std::span<const uint8_t, 96> in, conv_opt opt) {
   return point_from_affine<g1>(in.data(), opt, false);
}

std::optional<g1> g1::fromCompressedBytesBE(std::span<const uint8_t, 48> in) {
   // The top three bits of the first byte are flags: 0x80 marks the compressed form, 0x40
   // infinity, 0x20 the lexicographically larger y. The modulus has 381 bits, so they are free. A
   // first byte of 0xb7 passes the first test, is not infinity, asks for the larger y, and leaves
   // 0x17 as the top byte of x.
   if ((in[0] & 0x80) == 0) return std::nullopt;
   if ((in[0] & 0x40) != 0) return zero();
   auto limbs = scalar::fromBytesBE<6>(in);
   // limbs[5] is the most significant word, so this clears the three flag bits. Without it, the
   // range check below would reject the value.
   limbs[5] &= 0x1fffffffffffffffULL;
   fp xr(limbs);
   // The range check has to precede toMont, which works modulo the prime: an x of p or more would
   // otherwise become a second encoding of a smaller x.
   if (!xr.isValid()) return std::nullopt;
   xr = xr.toMont();
   const fp rhs = xr.square().multiply(xr).add(fp::B);
   fp yr;
   // No root means that no point of the curve has this x. On success, the flag picks between the
   // two roots, which are negatives of each other.
   if (!rhs.sqrt(yr)) return std::nullopt;
   if (((in[0] & 0x20) != 0) != yr.isLexicographicallyLargest()) yr = yr.negate();
   return g1({xr, yr, fp::one()});
}

void g1::toJacobianBytesBE(std::span<uint8_t, 144> out, from_mont fm) const {
   write_jacobian(*this, out.data(), fm, true);
}
void g1::toJacobianBytesLE(std::span<uint8_t, 144> out, from_mont fm) const {
   write_jacobian(*this, out.data(), fm, false);
}
std::array<uint8_t, 144> g1::toJacobianBytesBE(from_mont fm) const {
   return bytes_of<144>([&](std::span<uint8_t, 144> out) { toJacobianBytesBE(out, fm); });
}
std::array<uint8_t, 144> g1::toJacobianBytesLE(from_mont fm) const {
   return bytes_of<144>([&](std::span<uint8_t, 144> out) { toJacobianBytesLE(out, fm); });
}
void g1::toAffineBytesBE(std::span<uint8_t, 96> out, from_mont fm) const {
   write_affine(*this, out.data(), fm, true);
}
void g1::toAffineBytesLE(std::span<uint8_t, 96> out, from_mont fm) const {
   write_affine(*this, out.data(), fm, false);
}
std::array<uint8_t, 96> g1::toAffineBytesBE(from_mont fm) const {
   return bytes_of<96>([&](std::span<uint8_t, 96> out) { toAffineBytesBE(out, fm); });
}
std::array<uint8_t, 96> g1::toAffineBytesLE(from_mont fm) const {
   return bytes_of<96>([&](std::span<uint8_t, 96> out) { toAffineBytesLE(out, fm); });
}
void g1::toCompressedBytesBE(std::span<uint8_t, 48> out) const {
   // Infinity is the byte 0xc0, the compressed and infinity flags together, followed by zeros. It
   // is handled first because affine() cannot normalise it.
   if (isZero()) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      out[0] = 0xc0;
      return;
   }
   const g1 a = affine();
   // The plain integer value is written, not the Montgomery form. It is below a 381-bit modulus,
   // so the top three bits of out[0] are zero and the flags can be ORed in afterwards without
   // touching x.
   a.x.toBytesBE(out, from_mont::yes);
   out[0] |= 0x80;
   if (a.y.isLexicographicallyLargest()) out[0] |= 0x20;
}
std::array<uint8_t, 48> g1::toCompressedBytesBE() const {
   return bytes_of<48>([&](std::span<uint8_t, 48> out) { toCompressedBytesBE(out); });
}

// ----------------------------------------------------------------------------------------- G2

g2 g2::zero() { return g2({fp2(), fp2::one(), fp2()}); }
g2 g2::one() { return BASE; }
bool g2::equal(const g2& o) const { return points_equal(*this, o); }
bool g2::isOnCurve() const { return on_curve(*this, fp2::B); }
g2 g2::affine() const { return to_affine(*this); }
void g2::addAssign(const g2& o) { add_assign(*this, o); }
g2 g2::add(const g2& o) const {
   g2 r = *this;
   r.addAssign(o);
   return r;
}
void g2::doubleAssign() { double_assign(*this); }
g2 g2::dbl() const {
   g2 r = *this;
   r.doubleAssign();
   return r;
}
// As in g1, z is kept, so the negative of infinity is infinity.
g2 g2::negate() const { return g2({x, y.negate(), z}); }
g2 g2::subtract(const g2& o) const { return add(o.negate()); }
void g2::subtractAssign(const g2& o) { addAssign(o.negate()); }

// Conjugation respects sums and products in fp2, so it can be applied to Jacobian coordinates
// directly, z included, with no inversion. The two constants bring the conjugated point back onto
// the same curve.
g2 g2::psi() const {
   return g2({x.conjugate().multiply(fp2::psiX), y.conjugate().multiply(fp2::psiY), z.conjugate()});
}

// Applies the map of psi() k times, since the p-power Frobenius on fp2 is conjugation. A k of zero
// or less returns the point unchanged.
g2 g2::frobeniusMap(long k) const {
   g2 r = *this;
   for (long i = 0; i < k; ++i) {
      r.x.frobeniusMapAssign(1);
      r.x.multiplyAssign(fp2::psiX);
      r.y.frobeniusMapAssign(1);
      r.y.multiplyAssign(fp2::psiY);
      r.z.frobeniusMapAssign(1);
   }
   return r;
}

bool g2::inCorrectSubgroup() const {
   // Tests [x]ψ³(P) − ψ²(P) + P = infinity, where x is the negative curve parameter and
   // cofactorEFF holds |x|; the negation after scaling supplies the sign. On the subgroup ψ acts
   // as multiplication by x, so the left side is [x⁴ − x² + 1]P, and x⁴ − x² + 1 is the group
   // order. This takes one single-word scalar multiplication.
   if (isZero()) return true;
   g2 t = psi().psi();
   const g2 r = t.negate();
   t = t.psi();
   t = t.scale<1>(cofactorEFF);
   t = t.negate();
   t.addAssign(r);
   t.addAssign(*this);
   return t.isZero();
}

g2 g2::clearCofactor() const {
   // Computes [x² − x − 1]P + [x − 1]ψ(P) + ψ²(2P). As x is negative and cofactorEFF is |x|, s1 is
   // −[x]P and s2 is −[x²]P. So −s2 + s1 − P is the first term, and b = −s1 − P is [x − 1]P. Two
   // single-word multiplications take the place of one by a long cofactor.
   const g2 s1 = scale<1>(cofactorEFF);
   const g2 s2 = s1.negate().scale<1>(cofactorEFF);
   g2 a = s2.negate().add(s1);
   a.addAssign(negate());
   const g2 b = s1.negate().add(negate());
   a.addAssign(b.frobeniusMap(1));
   g2 d = *this;
   d.doubleAssign();
   a.addAssign(d.frobeniusMap(2));
   return a;
}

g2 g2::scaleInSubgroup(const std::array<uint64_t, 4>& k) const {
   // Digits of k in base |x|, least significant first: k = d0 + d1|x| + d2|x|^2 + d3|x|^3.
   using u128 = unsigned __int128;
   // The point must be in the subgroup, since the method replaces multiplication by |x| with −ψ,
   // which holds only there. Nothing below tests this, and for another point the result would
   // differ from scale<4>(k).
   const uint64_t base = cofactorEFF[0];
   std::array<uint64_t, 4> rest = k;
   std::array<uint64_t, 4> digit{};
   for (size_t i = 0; i < 3; ++i) {
      u128 remainder = 0;
      // Schoolbook long division by one word, from the top limb down. The remainder stays below
      // base, so cur / base fits in 64 bits and the cast loses nothing. In base 10, k = 4321 would
      // give the digits 1, 2, 3 and leave 4 in rest.
      for (size_t limb = 4; limb-- > 0;) {
         const u128 cur = (remainder << 64) | rest[limb];
         rest[limb] = static_cast<uint64_t>(cur / base);
         remainder = cur % base;
      }
      digit[i] = static_cast<uint64_t>(remainder);
   }
   // A k of |x|^4 or more leaves a top digit wider than a word: no shortcut then.
   if (rest[1] != 0 || rest[2] != 0 || rest[3] != 0) return scale<4>(k);
   // The last quotient is the top digit. It is not reduced by base again and has only to fit in
   // one word, since the loop at the end reads 64 bits of each digit.
   digit[3] = rest[0];

   // [|x|]P = -psi(P), since psi multiplies by x = -|x| on the subgroup.
   std::array<g2, 4> bases;
   bases[0] = *this;
   bases[1] = psi().negate();
   bases[2] = psi().psi();
   bases[3] = bases[2].psi().negate();
   // Every sum of a subset of the bases, indexed by the subset's bits.
   std::array<g2, 16> table;
   // Each entry is the entry without its lowest set bit plus the base for that bit. For mask 6
   // (binary 110), low is 1 and the sum is table[4] + bases[1]. Counting upward ensures the
   // smaller entry already exists. table[0] is not used.
   for (size_t mask = 1; mask < 16; ++mask) {
      const size_t low = static_cast<size_t>(__builtin_ctzll(mask));
      table[mask] = (mask & (mask - 1)) == 0 ? bases[low] : table[mask & (mask - 1)].add(bases[low]);
   }
   // The sums in affine form, with one inversion for all of them, so that every addition of
   // the loop is a mixed one.
   {
      std::array<fp2, 16> prefix;
      fp2 acc = fp2::one();
      bool finite = true;
      for (size_t i = 1; i < 16; ++i) {
         finite = finite && !table[i].z.isZero();
         // prefix[i] is the product of the z values of entries 1 to i − 1, and acc ends as the
         // product of all fifteen. An entry at infinity would make that product zero, so finite
         // records whether one occurred.
         prefix[i] = acc;
         acc = acc.multiply(table[i].z);
      }
      // If some sum is infinity the table stays in Jacobian form. The result is the same, because
      // add_assign handles any z; the additions just cost more.
      if (finite) {
         fp2 inv = acc.inverse();
         // On entry to each round inv is the inverse of z1·…·zi. Multiplying by prefix[i] leaves
         // 1/zi, and multiplying by zi prepares inv for i − 1. That second step must read
         // table[i].z before the entry is replaced by one whose z is one.
         for (size_t i = 16; i-- > 1;) {
            const fp2 zinv = inv.multiply(prefix[i]);
            inv = inv.multiply(table[i].z);
            const fp2 zinv2 = zinv.square();
            table[i] = g2({table[i].x.multiply(zinv2), table[i].y.multiply(zinv2.multiply(zinv)), fp2::one()});
         }
      }
   }
   g2 result;
   // The four digits are processed together, so the multiplication takes 64 doublings instead of
   // about 255. At each position the bits of the four digits form the table index, with digit i
   // giving bit i. result starts out default-constructed, which stands for infinity here.
   for (int bit = 63; bit >= 0; --bit) {
      result.doubleAssign();
      size_t mask = 0;
      for (size_t i = 0; i < 4; ++i) mask |= static_cast<size_t>((digit[i] >> bit) & 1) << i;
      if (mask != 0) result.addAssign(table[mask]);
   }
   return result;
}

g2 g2::weightedSum(std::span<const g2> points, std::span<const std::array<uint64_t, 4>> scalars,
                   const std::function<void()>& yield) {
   return weighted_sum<g2>(points, scalars, yield);
}

// ------------------------------------------------------------------ square roots for the map

namespace {

fp mul(const fp& a, const fp& b) {
   fp r;
   _multiply(&r, &a, &b);
   return r;
}

// a^e with a fixed four-bit window; the same value as fp::exp in about two thirds of the products.
fp pow_window4(const fp& a, const std::array<uint64_t, 6>& e) {
   // table[i] is a^i. The exponent is read as 96 nibbles from the top, and leading zero nibbles
   // cost neither squarings nor products. For e = 0x25, r starts as a², four squarings make a³²,
   // and table[5] gives a³⁷. An exponent of zero returns one.
   std::array<fp, 16> table;
   table[0] = fp::one();
   table[1] = a;
   for (size_t i = 2; i < 16; ++i) table[i] = mul(table[i - 1], a);
   fp r = fp::one();
   bool started = false;
   for (int nibble = 95; nibble >= 0; --nibble) {
      const unsigned d = static_cast<unsigned>(e[static_cast<size_t>(nibble / 16)] >> (4 * (nibble % 16))) & 15u;
      if (started) {
         for (int i = 0; i < 4; ++i) r = mul(r, r);
      }
      if (d != 0) {
         r = started ? mul(r, table[d]) : table[d];
         started = true;
      }
   }
   return r;
}

// a0^2 + a1^2: a is a square in Fp2 exactly when this is a square in Fp.
fp norm(const fp2& a) { return mul(a.c0, a.c0).add(mul(a.c1, a.c1)); }

// A square root of a in Fp2 from a square root c of its norm (p = 3 mod 4): with
// t = (a0 + c)/2, either t is a square and sqrt(t) + a1/(2 sqrt(t))·u is a root, or −t is one,
// with s = sqrt(−t), and a1/(2s) + s·u is a root. False where this does not apply (a1 = 0,
// t = 0) or the result does not square back to a; the caller then takes the general method.
bool sqrt_from_norm_root(const fp2& a, const fp& c, fp2& out) {
   if (a.c1.isZero()) return false;
   // A small case with p = 7 and a = 4 + 4u: the norm is 32 = 4, so c = 2 and t = (4 + 2)/2 = 3.
   // That is not a square, but −t = 4 is, and s = 3² = 2. Then other = 4/(2·2) = 1, and the root
   // is 1 + 2u, whose square is −3 + 4u = 4 + 4u.
   const fp t = mul(a.c0.add(c), fp::twoInv);
   if (t.isZero()) return false;
   // For p = 3 mod 4, raising t to (p + 1)/4 gives s with s² = t if t is a square and s² = −t if
   // it is not. One exponentiation thus covers both cases, and the comparisons below tell which
   // one holds. s is nonzero because t is, so it can be inverted.
   const fp s = pow_window4(t, fp::pPlus1Over4);
   const fp s2 = mul(s, s);
   const fp other = mul(a.c1, s.dbl().inverse());
   fp2 r;
   if (s2.equal(t)) {
      r = fp2({s, other});
   } else if (s2.equal(t.negate())) {
      r = fp2({other, s});
   } else {
      return false;
   }
   // This final check also catches a c that is not a root of the norm. out is written only after
   // it passes, so a false return leaves the caller's value unchanged.
   if (!r.square().equal(a)) return false;
   out = r;
   return true;
}

} // namespace

// Follows the steps of swuMapG1 over fp2, down to the exceptional case and the matching of signs.
// The result lies on the isogenous curve, so mapToCurve still has to apply the isogeny. What
// differs is how the square test and the root share one exponentiation.
std::pair<fp2, fp2> g2::swuMapG2(const fp2& e) {
   const fp2 tv1 = g2_swu_z.multiply(e.square());
   const fp2 tv2 = tv1.square();
   fp2 t = tv1.add(tv2).inverse();
   const bool was_zero = t.isZero();
   t = t.add(fp2::one());
   if (was_zero) t = g2_swu_minus_inv_z;
   const fp2 x1 = t.multiply(g2_swu_minus_b_over_a);
   const fp2 gx1 = x1.square().add(g2_swu_a).multiply(x1).add(g2_swu_b);
   const fp2 x2 = tv1.multiply(x1);
   const fp2 gx2 = gx1.multiply(tv1.multiply(tv2));
   // One exponentiation of the norm of gx1 tells whether gx1 is a square (its norm is a square
   // in Fp, zero counting as not) and, when it is, gives the norm's root for its square root.
   const fp n1 = norm(gx1);
   const fp c1 = pow_window4(n1, fp::pPlus1Over4);
   // c1 squares to n1 or to −n1, so comparing the square with n1 is the quadratic residue test
   // itself.
   const bool gx1_square = !n1.isZero() && mul(c1, c1).equal(n1);
   fp2 xr, y2;
   fp c;
   if (gx1_square) {
      xr = x1;
      y2 = gx1;
      c = c1;
   } else {
      xr = x2;
      y2 = gx2;
      // gx2 = gx1·tv1^3 and tv1 = Z·e^2 with N(Z) = 5, so N(gx2) = N(gx1)·N(tv1)^3, and as
      // c1^2 = −N(gx1) here, c1·N(tv1)·N(e)·sqrt(−5) is a root of N(gx2): no second power.
      static const fp sqrt_minus_5 = pow_window4(fp::one().dbl().dbl().add(fp::one()).negate(), fp::pPlus1Over4);
      // To check the shortcut: c² = −N(gx1)·N(tv1)²·N(e)²·(−5), and N(tv1) = 5·N(e)², so c² =
      // N(gx1)·N(tv1)³ = N(gx2). The constant is computed once, on first use. If the comparison
      // fails, the root is taken with a full exponentiation instead.
      const fp n2 = norm(gx2);
      c = mul(mul(c1, norm(tv1)), mul(norm(e), sqrt_minus_5));
      if (!mul(c, c).equal(n2)) c = pow_window4(n2, fp::pPlus1Over4);
   }
   // Both methods give a root of a square y2, so the same one after the sign is fixed below.
   fp2 yr;
   // The general root is the fallback for inputs such as a y2 with zero u part, which the quick
   // method declines. yr is unset until one of the two calls has filled it.
   if (!sqrt_from_norm_root(y2, c, yr)) y2.sqrt(yr);
   if (yr.sign() != e.sign()) yr = yr.negate();
   return {xr, yr};
}

g2 g2::isogenyMap() const {
   // Reads only x and y, so the input must have z one. The denominators are moved into z instead
   // of being inverted: with z3 = xd·yd, x3/z3² = xn/xd and y3/z3³ = y·yn/yd. A zero denominator
   // makes z3 zero, which gives infinity.
   const fp2 xn = horner(g2_iso_x_num.data(), 4, x);
   const fp2 xd = horner(g2_iso_x_den.data(), 3, x);
   const fp2 yn = horner(g2_iso_y_num.data(), 4, x);
   const fp2 yd = horner(g2_iso_y_den.data(), 4, x);
   const fp2 z3 = yd.multiply(xd);
   const fp2 x3 = xn.multiply(yd).multiply(z3);
   const fp2 y3 = y.multiply(yn).multiply(xd).multiply(z3.square());
   return g2({x3, y3, z3});
}

g2 g2::mapToCurve(const fp2& e) {
   // The isogeny's result has a general z, and clearCofactor accepts that, so no normalisation is
   // needed in between.
   auto [x, y] = swuMapG2(e);
   return g2({x, y, fp2::one()}).isogenyMap().clearCofactor();
}

std::optional<g2> g2::fromJacobianBytesBE(std::span<const uint8_t, 288> in, conv_opt opt) {
   return point_from_jacobian<g2>(in.data(), opt, true);
}
std::optional<g2> g2::fromJacobianBytesLE(std::span<const uint8_t, 288> in, conv_opt opt) {
   return point_from_jacobian<g2>(in.data(), opt, false);
}
std::optional<g2> g2::fromAffineBytesBE(std::span<const uint8_t, 192> in, conv_opt opt) {
   return point_from_affine<g2>(in.data(), opt, true);
}
std::optional<g2> g2::fromAffineBytesLE(std::span<const uint8_t, 192> in, conv_opt opt) {
   return point_from_affine<g2>(in.data(), opt, false);
}

std::optional<g2> g2::fromCompressedBytesBE(std::span<const uint8_t, 96> in) {
   if ((in[0] & 0x80) == 0) return std::nullopt;
   if ((in[0] & 0x40) != 0) return zero();
   // The compressed form puts c1 first and c0 second, so the flag bits sit in the top byte of c1.
   // That half is therefore masked and range-checked by hand, while c0 carries no flags and goes
   // through the ordinary checked conversion. The flags mean the same as for G1.
   auto limbs = scalar::fromBytesBE<6>(in.subspan<0, 48>());
   limbs[5] &= 0x1fffffffffffffffULL;
   fp x1(limbs);
   if (!x1.isValid()) return std::nullopt;
   auto x0 = fp::fromBytesBE(in.subspan<48, 48>(), conv_opt{true, true});
   if (!x0) return std::nullopt;
   // fp2 takes c0 first, the reverse of the byte order. Both halves are in Montgomery form by now:
   // x0 through its conversion option, x1 through toMont.
   const fp2 xr({*x0, x1.toMont()});
   const fp2 rhs = xr.square().multiply(xr).add(fp2::B);
   fp2 yr;
   if (!rhs.sqrt(yr)) return std::nullopt;
   // Flips the root if its order does not match the flag, so the result does not depend on which
   // root sqrt returned.
   if (((in[0] & 0x20) != 0) != yr.isLexicographicallyLargest()) yr = yr.negate();
   return g2({xr, yr, fp2::one()});
}

void g2::toJacobianBytesBE(std::span<uint8_t, 288> out, from_mont fm) const {
   write_jacobian(*this, out.data(), fm, true);
}
void g2::toJacobianBytesLE(std::span<uint8_t, 288> out, from_mont fm) const {
   write_jacobian(*this, out.data(), fm, false);
}
std::array<uint8_t, 288> g2::toJacobianBytesBE(from_mont fm) const {
   return bytes_of<288>([&](std::span<uint8_t, 288> out) { toJacobianBytesBE(out, fm); });
}
std::array<uint8_t, 288> g2::toJacobianBytesLE(from_mont fm) const {
   return bytes_of<288>([&](std::span<uint8_t, 288> out) { toJacobianBytesLE(out, fm); });
}
void g2::toAffineBytesBE(std::span<uint8_t, 192> out, from_mont fm) const {
   write_affine(*this, out.data(), fm, true);
}
void g2::toAffineBytesLE(std::span<uint8_t, 192> out, from_mont fm) const {
   write_affine(*this, out.data(), fm, false);
}
std::array<uint8_t, 192> g2::toAffineBytesBE(from_mont fm) const {
   return bytes_of<192>([&](std::span<uint8_t, 192> out) { toAffineBytesBE(out, fm); });
}
std::array<uint8_t, 192> g2::toAffineBytesLE(from_mont fm) const {
   return bytes_of<192>([&](std::span<uint8_t, 192> out) { toAffineBytesLE(out, fm); });
}
void g2::toCompressedBytesBE(std::span<uint8_t, 96> out) const {
   // Infinity has the same form as in G1: 0xc0 and then zeros, here over 96 bytes.
   if (isZero()) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      out[0] = 0xc0;
      return;
   }
   const g2 a = affine();
   // c1 goes first, matching fromCompressedBytesBE. Being reduced, it leaves its top three bits
   // clear for the flags, which must be set after it is written or they would be overwritten.
   a.x.c1.toBytesBE(out.subspan<0, 48>(), from_mont::yes);
   a.x.c0.toBytesBE(out.subspan<48, 48>(), from_mont::yes);
   out[0] |= 0x80;
   if (a.y.isLexicographicallyLargest()) out[0] |= 0x20;
}
std::array<uint8_t, 96> g2::toCompressedBytesBE() const {
   return bytes_of<96>([&](std::span<uint8_t, 96> out) { toCompressedBytesBE(out); });
}

} // namespace bls12_381
