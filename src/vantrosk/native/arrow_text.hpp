// A small frame of text columns as pd.DataFrame would build it from lists of
// str, built from pyarrow arrays directly when pandas keeps text in pyarrow:
// the same arrays, dtypes and labels, without the inference and the checks of
// the constructor, which cost more than the rest of a level-flight table.
#pragma once

#include "support/ref.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vantrosk::native {

class ArrowText {
public:
    // When a list of str becomes pandas' "str" dtype stored by pyarrow (NaN
    // as its missing value): pandas 3's default. Nothing for any other way of
    // keeping text (object columns, python storage, pyarrow absent), where
    // the lists go to pandas.
    static std::optional<ArrowText> when_pandas_default();

    // The pandas array pd.Series(texts) would hold.
    support::Ref column(const std::vector<std::string>& texts) const;
    // pd.DataFrame(dict(zip(names, columns)), index=index, copy=False) for
    // columns of one length (pandas arrays or one-dimensional numpy arrays)
    // and distinct names.
    support::Ref frame(std::vector<support::Ref>&& columns, std::initializer_list<const char*> names,
                       const support::Ref& index) const;

private:
    support::Ref array(std::vector<support::Ref>&& items) const;
    support::Ref labels(std::initializer_list<const char*> names) const;

    support::Ref dtype_;
    support::Ref array_type_;
    support::Ref pyarrow_array_;
    support::Ref large_string_;
    support::Ref index_type_;
    support::Ref from_arrays_;
};

}  // namespace vantrosk::native
