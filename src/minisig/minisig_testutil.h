// Keys and signatures made by the minisign tool, for tests that cannot run the tool (the
// Windows build under Wine) and for the engine's tests that need a fixed key.
//
// kKeyA is unencrypted (minisign -G -W); kKeyC is encrypted with the password "correct horse"
// at scrypt limits low enough for a test, which the tool reads from the file like any others.
#pragma once

#include <string_view>

namespace minisig::testdata {

inline constexpr std::string_view kMessage = "hello manifest\n";
inline constexpr std::string_view kOtherMessage = "another manifest\n";

inline constexpr std::string_view kPubA =
    "RWRqJybwb4fPs2Z5WCXPOHWyiQZeSFbvTmdNTTRVG4Jb8OjxfZpPt2aq";
inline constexpr std::string_view kIdA = "B3CF876FF026276A";
inline constexpr std::string_view kPubFileA =
    "untrusted comment: minisign public key B3CF876FF026276A\n"
    "RWRqJybwb4fPs2Z5WCXPOHWyiQZeSFbvTmdNTTRVG4Jb8OjxfZpPt2aq\n";
inline constexpr std::string_view kKeyA =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAaicm8G+"
    "Hz7PJxwWy7B4JOfRc"
    "UM14TJYex1KPAJZWhtNWq6mT2EZNHGZ5WCXPOHWyiQZeSFbvTmdNTTRVG4Jb8OjxfZpPt2aqAAAAAAAAAAAAAAAAAAAAAA"
    "AAA"
    "AAAAAAAAAAAAAAAAAA=\n";

inline constexpr std::string_view kPubC =
    "RWR4HhE0cSjTD9QnWaLk/v/fIWwpG27LSRRMTeoGMHA7cDMeejJcTkqx";
inline constexpr std::string_view kPasswordC = "correct horse";
inline constexpr std::string_view kKeyC =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0Iy4nq36pHESGH0LN+lIyeeMkuuIEsEpsE2/"
    "onl4AlMv5oAAAgAAAAAAAAAAAEAAAAALVxu6k1N+XZ96jyg3m3oULeT"
    "L1XChBKiS5M/7on116nj4wNcmzdS5veuYoxq0ckPDcdas+UwF4IL/03iV14XSWbD36S3d4yiW19sx1dU/"
    "7TUCHpsStNSnSDz"
    "FgC6ZC6Q4VA/GBmbTEQ=\n";

// minisign -S -s a.key -m m.txt (kMessage), the tool's default prehashed form.
inline constexpr std::string_view kSigA =
    "untrusted comment: signature from minisign secret key\n"
    "RURqJybwb4fPs6WdxjXrC3iYpeLDlujYf+NccVWzuSjIqL3sijO/acSxvD8SBsj/dtR3Jc7o6doOGsz/"
    "0+3hdG8beyK9HcxuPwY=\n"
    "trusted comment: timestamp:1797550978\tfile:m.txt\thashed\n"
    "agtH1DovESYNpl44YmT4xi7dHqT0jPz9YUIGvZjZ5gJaS7ZBEth7JydMn59lln02Y0J1h+UgjXFmmZVyaKedCA==\n";
// minisign -S -l: the legacy form over the message itself.
inline constexpr std::string_view kSigALegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRqJybwb4fPs+xJJNUJ9wWi0Vg9HY8pZqaDV7F2JcMuGbzEzJK3Bse/Wfd8GWwubRqIN2vEzgi1Hi+mmVb5XBYlM7/"
    "MTH74rA8=\n"
    "trusted comment: timestamp:1797550978\tfile:m.txt\n"
    "2yk8xdj8rW8YO8q1M75kNs3SKZG/VVqXS2XowQYPYIgnxHP/N7f0I0VdXG5PqvCER0DM/V6xMZeZ/xjNqKM3BQ==\n";
// kMessage signed with key C.
inline constexpr std::string_view kSigC =
    "untrusted comment: signature from minisign secret key\n"
    "RUR4HhE0cSjTD+IK+"
    "WcUD7lM2yiQLQHHR0IxKYdUJCXDnFoKqCdEypZNYOdTijWuzD5qL90K8BbnNd2ZDW3Wgc16HW47aBCzOgE=\n"
    "trusted comment: timestamp:1797551155\tfile:m.txt\thashed\n"
    "+nVqgl08P9UGe2d/cnkqCIr3bOSsQE1jLyhAYBYl59klfxJSFXzXvDQNWrojWxXrwbWntaybezPtjE5Zw90jDw==\n";
// kOtherMessage signed with key A.
inline constexpr std::string_view kSigAOther =
    "untrusted comment: signature from minisign secret key\n"
    "RURqJybwb4fPswLwPnnzMCdt+"
    "5B4miyjxtVRCQ8147Z7V0KVaBOt7s3Jf0wPQkfzu61wVmHhxKHQNQrAhlQsQmVhz0dTCEjBggU=\n"
    "trusted comment: timestamp:1797551167\tfile:m2.txt\thashed\n"
    "p0lDGzaJmpJQvuZATomz+s2gpFKc11IhoNxcyw1azN4hccebPAsw7BqktdDZBVynwlWLyLL+7Yz/AiCwLnLpBA==\n";

}  // namespace minisig::testdata
