// CALayer: the backing layer of a layer-backed view; only the looks we set.
#pragma once
#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>

@interface CALayer : NSObject
@property CGColorRef backgroundColor;
@property CGColorRef borderColor;
@property CGFloat borderWidth;
@property CGFloat cornerRadius;
@property BOOL masksToBounds;
@property(copy) NSString* contentsGravity;
@end

// The contents fill the layer keeping their aspect ratio, cropped at the edges.
extern NSString* const kCAGravityResizeAspectFill;
