#include "util/frontend.h"

namespace util {

const char* listName(ListKind kind) {
  switch (kind) {
    case ListKind::Goods: return "goods";
    case ListKind::Replay: return "replay";
    case ListKind::Live: return "live";
  }
  return "";
}

}  // namespace util
