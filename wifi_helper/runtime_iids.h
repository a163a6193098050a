#pragma once

// The IIDs of the parameterized Windows Runtime interfaces the helper calls. Each is the
// name-based (version 5, SHA-1) UUID of the interface's type signature under the Windows Runtime's
// namespace 11f47ad5-7b73-42c0-abae-878b1e16adee, the signature's UTF-8 bytes being the name:
//   pinterface({<generic interface>};rc(Windows.Networking.Connectivity.ConnectionProfile;
//     {71ba143c-598e-49d0-84eb-8febaedcc195}))
// with IVectorView`1 {bbe1fa4c-b0e3-4583-baef-1f1b2e483e56}, IAsyncOperation`1
// {9fc2b0bb-e446-44e2-aa61-9cab8f636af2} and AsyncOperationCompletedHandler`1
// {fcdcf02c-e5d8-4478-915a-4d90b74b83a5}. Plain values, so that a test can recompute them anywhere.

#include <array>
#include <cstdint>

namespace wendl_wifi::iids {

struct Iid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;
};

inline constexpr Iid connectionProfileVectorView{0x6db1b492, 0x3852, 0x5df8,
                                                 {0xa2, 0x9d, 0x69, 0x44, 0x00, 0x2f, 0x58, 0xd4}};
inline constexpr Iid connectionProfileOperation{0x5bf519ca, 0x8adb, 0x5ab5,
                                                {0xab, 0xb8, 0xff, 0x1b, 0xbe, 0x5d, 0x2d, 0xe8}};
inline constexpr Iid connectionProfileCompletedHandler{0xe4f0c96a, 0x0571, 0x59f4,
                                                       {0xa9, 0xa9, 0xaf, 0xac, 0x3e, 0x61, 0xca, 0xa0}};

} // namespace wendl_wifi::iids
