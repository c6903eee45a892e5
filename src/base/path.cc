#include "base/path.h"

#include <algorithm>

namespace tidefold {

namespace {

// Whether cleaning would give path back as it is: no empty, "." or ".." element (so no trailing
// "/" but a lone one). Most paths are, and need no rebuilding.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  // An element is bad when it is empty, "." or "..". One pass: this runs on every path joined.
  std::size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  for (std::size_t i = start;; ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t len = i - start;
    if (len == 0) return false;
    if (path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.'))) return false;
    if (i == path.size()) return true;
    start = i + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();

  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // dotdot: the length of out below which ".." may not backtrack.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty or "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element
      if (out.size() > dotdot) {
        // Back up to the previous "/" (or to the start).
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps its leading "..".
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A real element: add a separator unless at the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      const std::size_t end = std::min(path.find('/', r), n);
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool isCleanRelative(std::string_view path) {
  return !path.empty() && path[0] != '/' && alreadyClean(path);
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  std::size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  joined.reserve(size);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty() || alreadyClean(joined)) return joined;
  return cleanPath(joined);
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tidefold
