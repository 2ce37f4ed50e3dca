#include "util/url.h"

#include <gtest/gtest.h>

namespace tarnwell::util {
namespace {

TEST(WithoutUserinfo, Table) {
  struct Case {
    std::string_view In;
    std::string_view Out;
  };
  const Case cases[] = {
      {"http://user:secret@nas.lan:81/x", "http://nas.lan:81/x"},
      {"https://user@nas.lan", "https://nas.lan"},
      {"http://:secret@nas.lan", "http://nas.lan"},
      {"http://us%40er:se%3Acret@[fd00::1]:8080", "http://[fd00::1]:8080"},
      {"http://user:secret@nas.lan:99999", "http://nas.lan:99999"},
      {"http://user:secret@[v1.fe]", "http://[v1.fe]"},
      {"http://user:secret@:8080", "http://:8080"},
      // No user information: the text stays, an "@" further on included.
      {"http://nas.lan:8080/a@b?next=u@h#c@d", "http://nas.lan:8080/a@b?next=u@h#c@d"},
      {"nas.lan:8080", "nas.lan:8080"},
      {"", ""},
      // Not a URL with an authority: everything up to the last "@" goes.
      {"http://user:secret@nas.lan:x", "http://nas.lan:x"},
      {"http://user:se/cret@nas.lan", "http://nas.lan"},
      {"http://a@b@nas.lan/x", "http://nas.lan/x"},
      {"user:secret@nas.lan:80", "nas.lan:80"},
      {"user:secret@bad host", "bad host"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserinfo(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace tarnwell::util
