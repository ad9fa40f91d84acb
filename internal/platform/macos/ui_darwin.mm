// The support window on macOS: AppKit views that apply what the window model
// (platform/common/window_model.h) decides — texts, colours, frames, button looks, the
// permission step — and nothing more. Every view and the controller's state live on the main
// thread; the entry points copy their arguments and queue the work onto the main queue, in
// call order.
#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/platform/api/window.h"
#include "internal/platform/common/chat_model.h"
#include "internal/platform/common/window_model.h"
#include "internal/platform/macos/permissions.h"
#include "build_settings.h"

namespace ui = agentwin::ui;

namespace {

// Set by mm_ui_init before any other thread runs; read on the main thread.
mm_ui_callbacks gCallbacks{};
// Set by mm_ui_shutdown (main thread): later entry points do nothing.
bool gShutDown = false;

NSString* ns(const std::string& s) {
  NSString* r = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return r ? r : @"";
}

NSColor* color(ui::Rgb c) {
  return [NSColor colorWithSRGBRed:c.r / 255.0 green:c.g / 255.0 blue:c.b / 255.0 alpha:c.a];
}

NSFontWeight weight(ui::Weight w) {
  switch (w) {
    case ui::Weight::kMedium:
      return NSFontWeightMedium;
    case ui::Weight::kSemibold:
      return NSFontWeightSemibold;
    case ui::Weight::kBold:
      return NSFontWeightBold;
    default:
      return NSFontWeightRegular;
  }
}

NSFont* font(double size, ui::Weight w) { return [NSFont systemFontOfSize:size weight:weight(w)]; }

// A label's text with the colour and font it was made with, as an attributed title (a checkbox's
// title takes no text colour of its own).
NSAttributedString* titled(const std::string& text, NSFont* f, ui::Rgb c) {
  return [[NSAttributedString alloc]
      initWithString:ns(text)
          attributes:@{NSFontAttributeName : f, NSForegroundColorAttributeName : color(c)}];
}

// The model's frames are measured from the top-left corner; every parent here is flipped.
NSRect rect(const ui::Rect& r) { return NSMakeRect(r.x, r.y, r.w, r.h); }

void place(NSView* v, const ui::Rect& r) {
  if (!NSEqualRects(v.frame, rect(r))) v.frame = rect(r);
}

void layer(NSView* v, ui::Rgb background, double radius, const ui::Rgb* border) {
  v.wantsLayer = YES;
  v.layer.backgroundColor = color(background).CGColor;
  v.layer.cornerRadius = radius;
  v.layer.borderWidth = border ? 1 : 0;
  if (border) v.layer.borderColor = color(*border).CGColor;
}

NSTextField* makeLabel(const std::string& text, NSFont* f, ui::Rgb c, NSTextAlignment align, NSView* parent) {
  NSTextField* l = [NSTextField labelWithString:ns(text)];
  l.font = f;
  l.textColor = color(c);
  l.alignment = align;
  l.editable = NO;
  l.selectable = NO;
  l.bordered = NO;
  l.drawsBackground = NO;
  l.lineBreakMode = NSLineBreakByTruncatingTail;
  l.usesSingleLineMode = YES;
  [parent addSubview:l];
  return l;
}

void styleButton(NSButton* b, const ui::ButtonLook& look) {
  b.bordered = NO;
  b.bezelStyle = NSBezelStyleRegularSquare;
  const ui::Rgb* border = look.border ? &*look.border : nullptr;
  layer(b, look.background, 8, border);
  NSMutableParagraphStyle* centred = [[NSMutableParagraphStyle alloc] init];
  centred.alignment = NSTextAlignmentCenter;
  b.attributedTitle = [[NSAttributedString alloc]
      initWithString:ns(look.title)
          attributes:@{
            NSFontAttributeName : font(look.fontSize, look.weight),
            NSForegroundColorAttributeName : color(look.foreground),
            NSParagraphStyleAttributeName : centred,
          }];
}

NSImage* imageFrom(NSData* data) { return data.length ? [[NSImage alloc] initWithData:data] : nil; }

void show(NSView* v, bool visible) {
  if ([v isHidden] == visible) [v setHidden:!visible];
}

// A read-only, selectable text list in a rounded scroll view (the feed, the conversation).
NSTextView* makeTextList(NSScrollView* scroll, ui::Rgb background, ui::Rgb border, NSSize inset, NSView* parent) {
  scroll.hasVerticalScroller = YES;
  scroll.borderType = NSNoBorder;
  layer(scroll, background, 10, &border);
  NSTextView* v = [[NSTextView alloc] initWithFrame:NSMakeRect(0, 0, 440, 120)];
  v.editable = NO;
  v.selectable = YES;
  v.drawsBackground = YES;
  v.backgroundColor = color(background);
  v.textContainerInset = inset;
  v.verticallyResizable = YES;
  v.horizontallyResizable = NO;
  v.autoresizingMask = NSViewWidthSizable;
  v.textContainer.widthTracksTextView = YES;
  scroll.documentView = v;
  [parent addSubview:scroll];
  return v;
}

// The list's text view as wide as its scroll view, and at least as high.
void fitTextList(NSScrollView* scroll, NSTextView* v) {
  const NSSize inner = scroll.contentSize;
  v.minSize = inner;
  v.maxSize = NSMakeSize(FLT_MAX, FLT_MAX);
  v.frame = NSMakeRect(0, 0, inner.width, MAX(inner.height, v.frame.size.height));
}

}  // namespace

void resetCopyFeedback();  // main thread

@interface MMFlippedView : NSView
@end

@implementation MMFlippedView
- (BOOL)isFlipped {
  return YES;
}
@end

@interface MMSupportController : NSObject <NSApplicationDelegate, NSWindowDelegate> {
 @public
  ui::State state;
  std::string rawFeedNormal, rawFeedDetail;  // as last received, before decoding
  std::string shownFeed;                     // what the feed view holds
  bool feedApplied;
  std::vector<ui::ChatEntry> chat, shownChat;  // as last received, and what the list holds
  bool chatApplied;
  bool stopped;
}
@property(nonatomic, strong) NSData* logoData;
@property(nonatomic, strong) NSData* avatarData;
@property(nonatomic, strong) NSImage* cachedAvatarImage;
@property(nonatomic, strong) NSTimer* sessionTimer;
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) MMFlippedView* rootView;
@property(nonatomic, strong) MMFlippedView* headerView;
@property(nonatomic, strong) NSImageView* logoImageView;
@property(nonatomic, strong) NSTextField* titleLabel;
@property(nonatomic, strong) NSTextField* versionLabel;
@property(nonatomic, strong) NSImageView* avatarImageView;
@property(nonatomic, strong) NSTextField* statusLabel;
@property(nonatomic, strong) NSTextField* statusSubLabel;
@property(nonatomic, strong) NSTextField* timerLabel;
@property(nonatomic, strong) NSTextField* timerSubLabel;
@property(nonatomic, strong) MMFlippedView* codeCard;
@property(nonatomic, strong) NSTextField* codeLabel;
@property(nonatomic, strong) NSButton* btnCopy;
@property(nonatomic, strong) NSTextField* codeCaption;
@property(nonatomic, strong) NSTextField* feedHeaderLabel;
@property(nonatomic, strong) NSSegmentedControl* feedModeControl;
@property(nonatomic, strong) NSScrollView* feedScrollView;
@property(nonatomic, strong) NSTextView* feedTextView;
@property(nonatomic, strong) NSScrollView* chatScrollView;
@property(nonatomic, strong) NSTextView* chatTextView;
@property(nonatomic, strong) NSTextField* chatInput;
@property(nonatomic, strong) NSButton* chatSendButton;
@property(nonatomic, strong) NSTextField* permissionsHeaderLabel;
@property(nonatomic, strong) NSArray<NSButton*>* permissionSwitches;  // in bit order
@property(nonatomic, strong) NSButton* updateButton;
@property(nonatomic, strong) NSTextField* consentLabel;
@property(nonatomic, strong) NSTextField* footerLabel;
@property(nonatomic, strong) NSButton* closeButton;
@end

@implementation MMSupportController

- (instancetype)init {
  if ((self = [super init])) {
    feedApplied = false;
    chatApplied = false;
    stopped = false;
  }
  return self;
}

- (void)setupMenus {
  NSMenu* bar = [[NSMenu alloc] init];
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  NSMenu* appMenu = [[NSMenu alloc] initWithTitle:ns(ui::kAppMenu)];
  NSMenuItem* quit = (NSMenuItem*)[appMenu addItemWithTitle:ns(ui::kQuitItem)
                                                      action:@selector(onQuitClicked:)
                                               keyEquivalent:@"q"];
  quit.target = self;
  appItem.submenu = appMenu;
  [bar addItem:appItem];

  NSMenuItem* editItem = [[NSMenuItem alloc] init];
  NSMenu* editMenu = [[NSMenu alloc] initWithTitle:ns(ui::kEditMenu)];
  // A text field takes ⌘X and ⌘V only through these items: the reply field needs them.
  [editMenu addItemWithTitle:ns(ui::kCutItem) action:@selector(cut:) keyEquivalent:@"x"];
  [editMenu addItemWithTitle:ns(ui::kCopyItem) action:@selector(copy:) keyEquivalent:@"c"];
  [editMenu addItemWithTitle:ns(ui::kPasteItem) action:@selector(paste:) keyEquivalent:@"v"];
  [editMenu addItemWithTitle:ns(ui::kSelectAllItem) action:@selector(selectAll:) keyEquivalent:@"a"];
  editItem.submenu = editMenu;
  [bar addItem:editItem];
  NSApp.mainMenu = bar;
}

- (void)buildUI {
  using namespace ui::color;
  [self setupMenus];
  const NSRect content = NSMakeRect(0, 0, ui::kContentWidth, ui::kContentHeight);
  self.window = [[NSWindow alloc]
      initWithContentRect:content
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                          NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  self.window.title = ns(ui::kWindowTitle);
  self.window.delegate = self;
  self.window.releasedWhenClosed = NO;
  // The least size is set once the consent can be measured (buildUI, below).
  self.window.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
  self.window.backgroundColor = color(kBackground);

  self.rootView = [[MMFlippedView alloc] initWithFrame:content];
  layer(self.rootView, kBackground, 0, nullptr);
  self.window.contentView = self.rootView;

  self.headerView = [[MMFlippedView alloc] initWithFrame:NSZeroRect];
  layer(self.headerView, kGreen, 0, nullptr);
  [self.rootView addSubview:self.headerView];
  self.logoImageView = [[NSImageView alloc] initWithFrame:NSZeroRect];
  layer(self.logoImageView, kLogoBacking, 10, nullptr);
  self.logoImageView.layer.masksToBounds = YES;
  self.logoImageView.imageScaling = NSImageScaleProportionallyUpOrDown;
  self.logoImageView.image = imageFrom(self.logoData);
  [self.headerView addSubview:self.logoImageView];
  self.titleLabel = makeLabel(ui::kWindowTitle, font(18, ui::Weight::kBold), kWhite, NSTextAlignmentLeft,
                              self.headerView);
  self.versionLabel = makeLabel(state.appVersion, font(12, ui::Weight::kMedium), kVersion, NSTextAlignmentRight,
                                self.headerView);
  self.avatarImageView = [[NSImageView alloc] initWithFrame:NSZeroRect];
  self.avatarImageView.wantsLayer = YES;
  self.avatarImageView.layer.cornerRadius = 29;
  self.avatarImageView.layer.masksToBounds = YES;
  self.avatarImageView.layer.borderWidth = 2;
  self.avatarImageView.layer.borderColor = color(kAvatarRing).CGColor;
  self.avatarImageView.layer.contentsGravity = kCAGravityResizeAspectFill;
  self.avatarImageView.imageScaling = NSImageScaleProportionallyUpOrDown;
  [self.avatarImageView setHidden:YES];
  [self.headerView addSubview:self.avatarImageView];
  self.statusLabel = makeLabel(std::string("● ") + ui::kInitialStatus, font(14, ui::Weight::kSemibold), kPaleGreen,
                               NSTextAlignmentLeft, self.headerView);
  self.statusSubLabel = makeLabel(ui::kStatusCaption, font(12, ui::Weight::kRegular), ui::color::kStatusCaption,
                                  NSTextAlignmentLeft, self.headerView);
  [self.statusSubLabel setHidden:YES];
  self.timerLabel = makeLabel("00:00:00", [NSFont monospacedDigitSystemFontOfSize:17 weight:NSFontWeightBold],
                              kWhite, NSTextAlignmentRight, self.headerView);
  [self.timerLabel setHidden:YES];
  self.timerSubLabel = makeLabel(ui::kTimerCaption, font(11, ui::Weight::kRegular), kVersion, NSTextAlignmentRight,
                                 self.headerView);
  [self.timerSubLabel setHidden:YES];

  self.sessionTimer = [NSTimer scheduledTimerWithTimeInterval:ui::kTimerIntervalMs / 1000.0
                                                       target:self
                                                     selector:@selector(updateTimerText)
                                                     userInfo:nil
                                                      repeats:YES];

  self.codeCard = [[MMFlippedView alloc] initWithFrame:NSZeroRect];
  layer(self.codeCard, kWhite, 12, &kBorder);
  [self.rootView addSubview:self.codeCard];
  self.codeLabel = makeLabel(ui::kCodePlaceholder,
                             [NSFont monospacedDigitSystemFontOfSize:34 weight:NSFontWeightBold], kCode,
                             NSTextAlignmentLeft, self.codeCard);
  self.codeLabel.selectable = YES;
  self.btnCopy = [NSButton buttonWithTitle:ns(ui::kCopyTitle) target:self action:@selector(onCopyCode:)];
  styleButton(self.btnCopy, ui::copyButtonLook(ui::CopyLook::kNormal));
  [self.codeCard addSubview:self.btnCopy];
  self.codeCaption = makeLabel(ui::kCodeCaption, font(12, ui::Weight::kRegular), kMuted, NSTextAlignmentLeft,
                               self.codeCard);

  self.feedHeaderLabel = makeLabel(ui::kFeedHeader, font(12.5, ui::Weight::kSemibold), ui::color::kFeedHeader,
                                   NSTextAlignmentLeft, self.rootView);
  self.feedModeControl = [NSSegmentedControl segmentedControlWithLabels:@[ ns(ui::kFeedNormal), ns(ui::kFeedDetailed) ]
                                                           trackingMode:NSSegmentSwitchTrackingSelectOne
                                                                 target:self
                                                                 action:@selector(onFeedModeChanged:)];
  self.feedModeControl.controlSize = NSControlSizeSmall;
  self.feedModeControl.font = font(11, ui::Weight::kMedium);
  self.feedModeControl.selectedSegment = state.detailedFeed ? 1 : 0;
  [self.rootView addSubview:self.feedModeControl];

  self.feedScrollView = [[NSScrollView alloc] initWithFrame:NSZeroRect];
  self.feedTextView = makeTextList(self.feedScrollView, kWhite, kBorder, NSMakeSize(10, 8), self.rootView);
  self.feedTextView.textColor = color(ui::color::kFeedText);
  self.feedTextView.font = [NSFont monospacedSystemFontOfSize:11.5 weight:NSFontWeightRegular];

  // The conversation: apart from the feed, in the window's own font, with who said it.
  self.chatScrollView = [[NSScrollView alloc] initWithFrame:NSZeroRect];
  self.chatTextView = makeTextList(self.chatScrollView, kPaleGreen, kAvatarRing, NSMakeSize(6, 6), self.rootView);
  self.chatInput = [NSTextField textFieldWithString:@""];
  self.chatInput.placeholderString = ns(ui::kChatPlaceholder);
  self.chatInput.font = font(12, ui::Weight::kRegular);
  self.chatInput.target = self;
  self.chatInput.action = @selector(onSendChatClicked:);
  [self.chatInput.cell setSendsActionOnEndEditing:NO];  // Return sends; leaving the field does not
  [self.rootView addSubview:self.chatInput];
  self.chatSendButton = [NSButton buttonWithTitle:ns(ui::kChatSend) target:self action:@selector(onSendChatClicked:)];
  styleButton(self.chatSendButton, {ui::kChatSend, kGreen, kWhite, std::nullopt, 12, ui::Weight::kSemibold});
  [self.rootView addSubview:self.chatSendButton];

  self.permissionsHeaderLabel = makeLabel(ui::kPermissionsHeader, font(12.5, ui::Weight::kSemibold),
                                          ui::color::kFeedHeader, NSTextAlignmentLeft, self.rootView);
  NSMutableArray<NSButton*>* switches = [NSMutableArray arrayWithCapacity:ui::kPermissionCount];
  for (int i = 0; i < ui::kPermissionCount; ++i) {
    // The action fires on the user's clicks only, never for the state the agent pushes back.
    NSButton* b = [NSButton checkboxWithTitle:ns(ui::kPermissionTitles[i]) target:self action:@selector(onPermissionClicked:)];
    b.attributedTitle = titled(ui::kPermissionTitles[i], font(12, ui::Weight::kRegular), ui::color::kFeedText);
    b.tag = i;
    b.state = ui::permissionOn(state.permissions, i) ? NSControlStateValueOn : NSControlStateValueOff;
    [self.rootView addSubview:b];
    [switches addObject:b];
  }
  self.permissionSwitches = switches;

  self.updateButton = [NSButton buttonWithTitle:ns(ui::kCheckUpdates) target:self action:@selector(onCheckUpdateClicked:)];
  [self.rootView addSubview:self.updateButton];

  self.consentLabel = makeLabel(ui::kConsent, font(10.5, ui::Weight::kRegular), kMuted, NSTextAlignmentCenter,
                                self.rootView);
  self.consentLabel.usesSingleLineMode = NO;
  self.consentLabel.lineBreakMode = NSLineBreakByWordWrapping;
  self.consentLabel.maximumNumberOfLines = 0;
  self.footerLabel = makeLabel(build::kLegalLine, font(10.5, ui::Weight::kMedium), kMuted,
                               NSTextAlignmentCenter, self.rootView);

  self.closeButton = [NSButton buttonWithTitle:ns(ui::kGrantAccess) target:self action:@selector(onToggleAccessClicked:)];
  [self.rootView addSubview:self.closeButton];
  // Never so small that the feed loses its least height to a consent wrapped at the least width.
  self.window.contentMinSize =
      NSMakeSize(ui::kMinWidth, std::ceil(ui::minimumContentHeight([self consentHeight:ui::kMinWidth - 40])));

  [self layoutUI];
  [self.window center];
  [self applyState];
  [self applyUpdateBtn];
}

- (void)layoutUI {
  if (!self.window || !self.rootView) return;
  const NSSize size = self.rootView.bounds.size;
  const ui::Frames f = ui::layoutUI(size.width, size.height, state.connKind,
                                    self.avatarData.length > 0 && self.avatarImageView.image != nil,
                                    state.connectedAt, [self consentHeight:size.width - 40]);
  place(self.headerView, f.header);
  place(self.logoImageView, f.logo);
  place(self.titleLabel, f.title);
  place(self.versionLabel, f.version);
  place(self.avatarImageView, f.avatar);
  show(self.avatarImageView, f.showAvatar);
  place(self.timerLabel, f.timer);
  place(self.timerSubLabel, f.timerCaption);
  show(self.timerLabel, f.showTimer);
  show(self.timerSubLabel, f.showTimer);
  place(self.statusLabel, f.status);
  if (f.statusCaption) place(self.statusSubLabel, *f.statusCaption);
  show(self.statusSubLabel, f.showStatusCaption);
  place(self.codeCard, f.codeCard);
  place(self.codeLabel, f.codeLabel);
  place(self.btnCopy, f.copyButton);
  place(self.codeCaption, f.codeCaption);
  place(self.feedHeaderLabel, f.feedHeader);
  place(self.feedModeControl, f.feedMode);
  place(self.feedScrollView, f.feedScroll);
  place(self.chatScrollView, f.chatList);
  place(self.chatInput, f.chatInput);
  place(self.chatSendButton, f.chatSend);
  place(self.updateButton, f.updateButton);
  place(self.consentLabel, f.consent);
  place(self.permissionsHeaderLabel, f.permissionsHeader);
  for (int i = 0; i < ui::kPermissionCount; ++i) place(self.permissionSwitches[i], f.permissionSwitches[i]);
  place(self.closeButton, f.accessButton);
  place(self.footerLabel, f.footer);

  fitTextList(self.feedScrollView, self.feedTextView);
  fitTextList(self.chatScrollView, self.chatTextView);
}

// What the consent needs at `width`, word-wrapped in its font.
- (double)consentHeight:(double)width {
  if (!self.consentLabel) return ui::kConsentHeight;
  // A point of slack: the last line's descenders must show.
  return [self.consentLabel.cell cellSizeForBounds:NSMakeRect(0, 0, width, FLT_MAX)].height + 1;
}

- (void)applyPermissions {
  for (int i = 0; i < (int)self.permissionSwitches.count; ++i) {
    const NSInteger on = ui::permissionOn(state.permissions, i) ? NSControlStateValueOn : NSControlStateValueOff;
    if (self.permissionSwitches[i].state != on) self.permissionSwitches[i].state = on;
  }
}

- (void)windowDidResize:(NSNotification*)notification {
  [self layoutUI];
}

- (void)applyUpdateBtn {
  if (!self.window) return;
  self.updateButton.enabled = state.updateBtnEnabled;
  styleButton(self.updateButton, ui::updateButtonLook(state.updateBtnStyle, state.updateBtnTitle));
}

- (void)applyFeedText {
  if (!self.feedTextView) return;
  const std::string& text = ui::shownFeed(state);
  if (feedApplied && text == shownFeed) return;
  shownFeed = text;
  feedApplied = true;
  NSString* s = ns(text);
  self.feedTextView.string = s;
  [self.feedTextView scrollRangeToVisible:NSMakeRange(s.length, 0)];
}

- (void)applyChat {
  if (!self.chatTextView) return;
  const bool open = ui::chatEnabled(state.connKind);
  if ([self.chatInput isEnabled] != open) [self.chatInput setEnabled:open];
  if ([self.chatSendButton isEnabled] != open) [self.chatSendButton setEnabled:open];
  if (chatApplied && shownChat == chat) return;
  shownChat = chat;
  chatApplied = true;
  NSFont* plain = font(12, ui::Weight::kRegular);
  NSFont* bold = font(12, ui::Weight::kBold);
  NSMutableAttributedString* text = [[NSMutableAttributedString alloc] init];
  if (chat.empty()) [text appendAttributedString:titled(ui::kChatEmpty, plain, ui::color::kMuted)];
  for (size_t i = 0; i < chat.size(); ++i) {
    const ui::ChatEntry& e = chat[i];
    // "[time] who:" in the speaker's colour, the text as sent, plain.
    const ui::Rgb who = e.fromUser ? ui::color::kMuted : ui::color::kGreen;
    [text appendAttributedString:titled((i ? "\n" : "") + ui::chatHead(e), bold, who)];
    [text appendAttributedString:titled(" " + e.text, plain, ui::color::kFeedText)];
  }
  [self.chatTextView.textStorage setAttributedString:text];
  [self.chatTextView scrollRangeToVisible:NSMakeRange(text.length, 0)];
}

- (void)onSendChatClicked:(id)sender {
  if (!ui::chatEnabled(state.connKind)) return;
  NSString* typed = self.chatInput.stringValue;
  if (gCallbacks.onSendChat(typed.UTF8String ? typed.UTF8String : "") == 1) self.chatInput.stringValue = @"";
}

- (void)updateTimerText {
  const bool shown = ui::timerShown(state.connKind, state.connectedAt);
  if (shown) self.timerLabel.stringValue = ns(ui::timerText(std::time(nullptr), state.connectedAt));
  show(self.timerLabel, shown);
  show(self.timerSubLabel, shown);
}

- (void)applyState {
  if (!self.window) return;
  const ui::StateLook look = ui::lookFor(state);
  self.versionLabel.stringValue = ns(state.appVersion);
  self.avatarImageView.image = look.avatarShown ? self.cachedAvatarImage : nil;
  self.statusLabel.stringValue = ns(look.statusText);
  self.statusLabel.textColor = color(look.statusColor);
  self.statusSubLabel.stringValue = ns(look.statusCaption);
  self.statusSubLabel.toolTip = ns(look.statusCaption);  // whole, where the header cuts it
  [self applyPermissions];
  [self updateTimerText];
  [self layoutUI];
  styleButton(self.closeButton, look.accessButton);
  self.codeLabel.stringValue = ns(look.codeText);
  self.codeLabel.textColor = color(look.codeColor);
  self.btnCopy.enabled = look.copyEnabled;
  if (look.copyLook != ui::CopyLook::kUntouched) styleButton(self.btnCopy, ui::copyButtonLook(look.copyLook));
  [self applyFeedText];
  [self applyChat];
}

- (void)onFeedModeChanged:(id)sender {
  state.detailedFeed = self.feedModeControl.selectedSegment == 1;
  [self applyFeedText];
}

- (void)onCopyCode:(id)sender {
  if (state.rawCode.empty() || state.connKind == 3) return;
  NSPasteboard* pb = NSPasteboard.generalPasteboard;
  [pb clearContents];
  [pb setString:ns(state.rawCode) forType:NSPasteboardTypeString];
  state.copiedFeedbackActive = true;
  styleButton(self.btnCopy, ui::copiedButtonLook());
  // Every press schedules its own reset; a later press does not extend the first one. The
  // reset holds no reference: it finds the controller, if there still is one.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, int64_t(ui::kCopyFeedbackMs) * int64_t(NSEC_PER_MSEC)),
                 dispatch_get_main_queue(), ^{
                   resetCopyFeedback();
                 });
}

- (void)onCheckUpdateClicked:(id)sender {
  gCallbacks.onCheckUpdate();
}

- (void)onPermissionClicked:(NSButton*)sender {
  const int permission = (int)sender.tag;
  const bool allowed = sender.state == NSControlStateValueOn;
  // Shown as chosen at once; the agent's push confirms it.
  if (allowed) {
    state.permissions |= 1u << permission;
  } else {
    state.permissions &= ~(1u << permission);
  }
  gCallbacks.onSetPermission(permission, allowed ? 1 : 0);
}

- (void)onToggleAccessClicked:(id)sender {
  // Asked only here, on the user's own press: never from a background check.
  if (gCallbacks.onToggleAccess() == 1) ui::requestMissingPermissions(agentwin::macui::systemPermissionOps());
}

- (void)onQuitClicked:(id)sender {
  [self stopLoop];
}

- (void)stopLoop {
  stopped = true;
  [self.window orderOut:nil];
  [NSApp stop:nil];
  // stop: takes effect after the next event; this one wakes the loop.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  if (stopped) {
    [self stopLoop];
    return;
  }
  [self buildUI];
  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
  [self stopLoop];
  return NO;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  [self stopLoop];
  return NSTerminateCancel;
}

- (void)setLogo:(NSData*)data {
  self.logoData = data;
  if (self.logoImageView && data.length) self.logoImageView.image = imageFrom(data);
}

- (void)setAvatar:(NSData*)data {
  if (!data.length && !self.avatarData.length) return;
  if ([data isEqualToData:self.avatarData]) return;
  self.avatarData = data;
  self.cachedAvatarImage = imageFrom(data);
  state.hasAvatar = self.cachedAvatarImage != nil;
}

@end

namespace {

MMSupportController* gController = nil;  // main thread only

MMSupportController* controller() {
  if (!gController) gController = [[MMSupportController alloc] init];
  return gController;
}

// Queues `work` onto the main thread, where it runs with the controller.
void post(void (^work)(MMSupportController*)) {
  dispatch_async(dispatch_get_main_queue(), ^{
    if (gShutDown) return;
    @autoreleasepool {
      work(controller());
    }
  });
}

NSData* copyBytes(const void* bytes, int32_t length) {
  return bytes && length > 0 ? [NSData dataWithBytes:bytes length:size_t(length)] : [NSData data];
}

std::string raw(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

void resetCopyFeedback() {
  MMSupportController* c = gController;
  if (!c) return;
  c->state.copiedFeedbackActive = false;
  [c applyState];
}

extern "C" int mm_ui_init(const mm_ui_callbacks* callbacks, char* err, int errLen) {
  if (!callbacks || !callbacks->onToggleAccess || !callbacks->onCheckUpdate || !callbacks->onRefresh ||
      !callbacks->onSetPermission || !callbacks->onSendChat) {
    if (err && errLen > 0) {
      std::strncpy(err, "окну не переданы обработчики", size_t(errLen) - 1);
      err[errLen - 1] = '\0';
    }
    return 0;
  }
  gCallbacks = *callbacks;
  @autoreleasepool {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    controller();
  }
  return 1;
}

extern "C" void mm_ui_run(void) {
  @autoreleasepool {
    MMSupportController* c = controller();
    if (c->stopped || gShutDown) return;
    NSApp.delegate = c;
    [NSApp run];
  }
}

extern "C" void mm_ui_stop(void) {
  post(^(MMSupportController* c) {
    [c stopLoop];
  });
}

extern "C" void mm_ui_shutdown(void) {
  gShutDown = true;
  [gController.sessionTimer invalidate];
  gController = nil;
}

extern "C" void mm_ui_set_version(const char* version) {
  std::string v = version ? ui::decodeText(version) : std::string(ui::kDefaultVersion);
  post(^(MMSupportController* c) {
    c->state.appVersion = v;
    if (c.versionLabel) c.versionLabel.stringValue = ns(v);
  });
}

extern "C" void mm_ui_set_logo(const void* bytes, int32_t length) {
  NSData* data = copyBytes(bytes, length);
  post(^(MMSupportController* c) {
    [c setLogo:data];
  });
}

extern "C" void mm_ui_set_avatar(const void* bytes, int32_t length) {
  NSData* data = copyBytes(bytes, length);
  post(^(MMSupportController* c) {
    [c setAvatar:data];
  });
}

extern "C" void mm_ui_set_connected_at(int64_t unixSeconds) {
  post(^(MMSupportController* c) {
    c->state.connectedAt = unixSeconds;
    [c updateTimerText];
  });
}

extern "C" void mm_ui_update(const char* code, int32_t kind, const char* status, const char* feedNormal,
                             const char* feedDetailed) {
  // The feeds are decoded on the main thread only when they changed: an unchanged push costs a
  // copy and a comparison.
  std::string rawCode = ui::decodeText(code), rawStatus = ui::decodeText(status);
  std::string normal = raw(feedNormal), detailed = raw(feedDetailed);
  post(^(MMSupportController* c) {
    c->state.rawCode = rawCode;
    c->state.connKind = kind;
    c->state.connStatus = rawStatus;
    if (normal != c->rawFeedNormal) {
      c->state.feedNormalText = ui::decodeText(normal);
      c->rawFeedNormal = normal;
    }
    if (detailed != c->rawFeedDetail) {
      c->state.feedDetailText = ui::decodeText(detailed);
      c->rawFeedDetail = detailed;
    }
    [c applyState];
  });
}

extern "C" void mm_ui_set_update_btn(const char* title, int32_t style, int enabled) {
  std::string t = title ? ui::decodeText(title) : std::string(ui::kCheckUpdates);
  post(^(MMSupportController* c) {
    c->state.updateBtnTitle = t;
    c->state.updateBtnStyle = style;
    c->state.updateBtnEnabled = enabled != 0;
    [c applyUpdateBtn];
  });
}

extern "C" void mm_ui_set_permissions(uint32_t mask) {
  post(^(MMSupportController* c) {
    c->state.permissions = mask & ui::kAllPermissions;
    [c applyPermissions];
  });
}

extern "C" void mm_ui_set_operators(const char* namesByLine, const char* controlHolder) {
  std::vector<std::string> names = ui::splitOperators(ui::decodeText(namesByLine));
  std::string holder = ui::decodeText(controlHolder);
  post(^(MMSupportController* c) {
    c->state.operators = names;
    c->state.controlHolder = holder;
    [c applyState];
  });
}

extern "C" void mm_ui_set_chat(const char* records) {
  std::vector<ui::ChatEntry> entries = ui::parseChat(ui::decodeText(records));
  post(^(MMSupportController* c) {
    c->chat = entries;
    [c applyChat];
  });
}

extern "C" void mm_ui_request_refresh(void) {
  post(^(MMSupportController*) {
    gCallbacks.onRefresh();
  });
}
