// Umbrella of the QuartzCore declarations (see ../README.md): the layer behind a view.
#pragma once
#include <QuartzCore/CALayer.h>
