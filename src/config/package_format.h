// The package layouts.
#pragma once

namespace kestrelo {

// The seller tool's import layout of a package.
enum class PackageFormat { Layout4X, Layout5X };

}  // namespace kestrelo
