// Every header of include/ in one translation unit: they must compile together under the firmware
// code rules, with no macro or type defined twice in different ways.
#include "AllIncludeHeaders.h"
