// Where GNUstep's headers look for the blocks runtime off Apple systems; macOS has <Block.h>.
#pragma once
#include <Block.h>
