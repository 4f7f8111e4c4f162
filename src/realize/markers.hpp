#pragma once
// Applied-trait markers. The reading lives beside the store, which records the markers of every
// session it saves; realization and the views use it from here.
#include "store/markers.hpp"
