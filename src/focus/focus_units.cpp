#include "focus/focus_units.h"

// Single precision, truncated after adding one half: the factory tools and the focus
// tables were computed the same way.
int CoverMMToInches(int mm) { return static_cast<int>(static_cast<float>(mm) * 0.0393701f * 100.0f + 0.5f); }

int CoverInchToMMs(int hundredths) { return static_cast<int>(static_cast<float>(hundredths) * 0.254f + 0.5f); }
