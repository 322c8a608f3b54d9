// Focal distances in the settings units: millimetres, or hundredths of an inch.
#pragma once

// Millimetres to hundredths of an inch, rounded: 300 mm is 1181.
int CoverMMToInches(int mm);
// Hundredths of an inch to millimetres, rounded: 400 is 102 mm.
int CoverInchToMMs(int hundredths);
