// rag/number_form.hpp (internal): shortest round-trip decimal forms of a
// double, as the embedding cache and the log lines write them. Pure.
//
//   FormatShortest(1.5e-7, true)   -> "1.5e-7"   (cache / JSON form)
//   FormatShortest(1234567, false) -> "1.234567e+06" (plain-value form of logs)
#pragma once

#include <string>

namespace rag {

// json_form: fixed notation for magnitudes in [1e-6, 1e21), else exponent
// form with the exponent's leading zeros dropped ("1e+21", "1.5e-7").
// !json_form: the plain-value form of log lines: exponent form when the
// decimal exponent is below -4 or 6 and above ("1e+06", "1.5e-07").
std::string FormatShortest(double v, bool json_form);

}  // namespace rag
