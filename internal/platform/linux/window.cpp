// The support window on Linux: Qt 6 Widgets realising the decisions of the window model, driven
// only through the mm_ui_ entry points.
#include "internal/platform/linux/window.h"

#include <fmt/format.h>

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/base/mutex.h"
#include "internal/platform/api/window.h"
#include "build_settings.h"

namespace agentwin::qtui {

namespace {

QColor qcolor(ui::Rgb c) { return QColor(c.r, c.g, c.b, static_cast<int>(c.a * 255 + 0.5)); }

std::string css(ui::Rgb c) { return fmt::format("rgba({},{},{},{})", c.r, c.g, c.b, c.a); }

QFont::Weight qweight(ui::Weight w) {
  switch (w) {
    case ui::Weight::kMedium:
      return QFont::Medium;
    case ui::Weight::kSemibold:
      return QFont::DemiBold;
    case ui::Weight::kBold:
      return QFont::Bold;
    default:
      return QFont::Normal;
  }
}

int cssWeight(ui::Weight w) {
  switch (w) {
    case ui::Weight::kMedium:
      return 500;
    case ui::Weight::kSemibold:
      return 600;
    case ui::Weight::kBold:
      return 700;
    default:
      return 400;
  }
}

// Sizes are given in device-independent pixels, as the window's design measures them.
QFont uiFont(double px, ui::Weight w, bool mono = false) {
  QFont f = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  f.setPointSizeF(px * 72.0 / dpi);
  f.setWeight(qweight(w));
  return f;
}

QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QRect qrect(const ui::Rect& r) {
  return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w), static_cast<int>(r.h));
}

void place(QWidget* w, const ui::Rect& r) {
  const QRect q = qrect(r);
  if (w->geometry() != q) w->setGeometry(q);
}

void show(QWidget* w, bool visible) {
  if (w->isVisibleTo(w->parentWidget()) != visible) w->setVisible(visible);
}

class MainWindow : public QMainWindow {
 protected:
  // Closing the window ends the program (and with it the access); the system never closes it.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    controller().stopLoop();
  }
};

class RootView : public QWidget {
 public:
  explicit RootView(std::function<void()> onResize) : onResize_(std::move(onResize)) {}

 protected:
  void resizeEvent(QResizeEvent*) override { onResize_(); }

 private:
  std::function<void()> onResize_;
};

// A quit request from the session or the system runs the same orderly stop as the menu.
class QuitFilter : public QObject {
 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == qApp && e->type() == QEvent::Quit) {
      controller().stopLoop();
      return true;
    }
    return false;
  }
};

// ---- the application and the queue onto its thread
base::Mutex gAppMu;
QApplication* gApp GUARDED_BY(gAppMu) = nullptr;  // the object itself is used on the GUI thread
// Set by mm_ui_init before the loop runs; read on the GUI thread only.
mm_ui_callbacks gCallbacks{};
QuitFilter* gQuitFilter = nullptr;
int gArgc = 1;
char gArg0[] = "support-agent";
char* gArgv[] = {gArg0, nullptr};

Controller* gController = nullptr;  // GUI thread only

// Queues fn onto the GUI thread; calls queued on one receiver run in call order.
template <class F>
void post(F&& fn) {
  base::MutexLock g(gAppMu);
  if (!gApp) return;  // before mm_ui_init or after mm_ui_shutdown: nothing to show it in
  QMetaObject::invokeMethod(gApp, std::forward<F>(fn), Qt::QueuedConnection);
}

QByteArray copyBytes(const void* bytes, int32_t length) {
  if (!bytes || length <= 0) return {};
  return QByteArray(static_cast<const char*>(bytes), length);
}

// Decodes an image once and keeps it at most `side` pixels on its longer side, so painting a
// large logo or avatar into its small square never rescales the original.
QImage decodeImage(const QByteArray& data, int side) {
  QImage img = QImage::fromData(data);
  if (img.isNull() || std::max(img.width(), img.height()) <= side) return img;
  return img.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
// Four times the squares' sizes: sharp on high-density screens.
constexpr int kLogoSide = 4 * 44, kAvatarSide = 4 * 58;

// Single-line labels show control characters as spaces.
QString oneLine(QString s) {
  for (QChar& c : s) {
    if (c.unicode() < 0x20 || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
  }
  return s;
}

}  // namespace

// ---- small views

Label::Label(const std::string& text, const QFont& font, ui::Rgb color, Qt::Alignment align, QWidget* parent,
             bool elide)
    : QLabel(parent), elide_(elide) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setAlignment(align | Qt::AlignVCenter);
  setFont(font);
  setColor(color);
  setFullText(qstr(text));
}

void Label::setFullText(const QString& text) {
  QString t = oneLine(text);
  if (t == full_ && !full_.isEmpty()) return;
  full_ = std::move(t);
  refit();
}

void Label::setColor(ui::Rgb color) {
  const QColor c = qcolor(color);
  if (palette().color(QPalette::WindowText) == c) return;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  setPalette(p);
}

void Label::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  refit();
}

void Label::refit() { setText(elide_ ? fontMetrics().elidedText(full_, Qt::ElideRight, width()) : full_); }

Panel::Panel(ui::Rgb background, double radius, std::optional<ui::Rgb> border, QWidget* parent)
    : QWidget(parent), background_(background), radius_(radius), border_(border) {}

void Panel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, radius_ > 0);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(border_ ? QPen(qcolor(*border_), 1) : Qt::NoPen);
  p.setBrush(qcolor(background_));
  if (radius_ > 0) {
    p.drawRoundedRect(r, radius_, radius_);
  } else {
    p.fillRect(rect(), qcolor(background_));
  }
}

ImageView::ImageView(Mode mode, double radius, std::optional<ui::Rgb> background, std::optional<ui::Rgb> ring,
                     QWidget* parent)
    : QWidget(parent), mode_(mode), radius_(radius), background_(background), ring_(ring) {}

void ImageView::setImage(QImage image) {
  if (image.isNull() && image_.isNull()) return;
  image_ = std::move(image);
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  if (background_) p.fillRect(rect(), qcolor(*background_));
  if (!image_.isNull()) {
    const QSize s =
        image_.size().scaled(size(), mode_ == kFit ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
    const QRect target((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
    p.drawImage(target, image_);
  }
  if (ring_) {
    p.setClipping(false);
    p.setPen(QPen(qcolor(*ring_), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius_ - 1, radius_ - 1);
  }
}

void styleButton(QPushButton* b, const ui::ButtonLook& look) {
  // Titles may come from outside (a version number): '&' must not turn into a mnemonic.
  QString title = qstr(look.title);
  title.replace(u'&', QStringLiteral("&&"));
  if (b->text() != title) b->setText(title);
  const std::string sheet = fmt::format(
      "QPushButton {{ background-color: {}; color: {}; border: {}; border-radius: 8px; font-size: {}px; "
      "font-weight: {}; padding: 0px; }}",
      css(look.background), css(look.foreground), look.border ? "1px solid " + css(*look.border) : "none",
      look.fontSize, cssWeight(look.weight));
  // Re-polishing is costly and pushes are frequent: only a changed look is applied.
  const QString q = qstr(sheet);
  if (b->styleSheet() != q) b->setStyleSheet(q);
}

// ---- the controller

Controller::Controller() {
  schedule = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
  now = [] { return static_cast<int64_t>(QDateTime::currentSecsSinceEpoch()); };
  sessionTimer.setInterval(ui::kTimerIntervalMs);
  QObject::connect(&sessionTimer, &QTimer::timeout, this, [this] { updateTimerText(); });
}

Controller::~Controller() { delete window; }

void Controller::setupMenus() {
  QMenuBar* bar = window->menuBar();
  QMenu* app = bar->addMenu(qstr(ui::kAppMenu));
  QAction* quit = app->addAction(qstr(ui::kQuitItem));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QAction::triggered, this, [this] { onQuitClicked(); });

  // Copy and select-all go to whichever view has the focus: the code label or the feed.
  QMenu* edit = bar->addMenu(qstr(ui::kEditMenu));
  QAction* copy = edit->addAction(qstr(ui::kCopyItem));
  copy->setShortcut(QKeySequence::Copy);
  QObject::connect(copy, &QAction::triggered, this, [] {
    QWidget* w = QApplication::focusWidget();
    if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
      text->copy();
    } else if (auto* label = qobject_cast<QLabel*>(w); label && label->hasSelectedText()) {
      QGuiApplication::clipboard()->setText(label->selectedText());
    }
  });
  QAction* all = edit->addAction(qstr(ui::kSelectAllItem));
  all->setShortcut(QKeySequence::SelectAll);
  QObject::connect(all, &QAction::triggered, this, [] {
    QWidget* w = QApplication::focusWidget();
    if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
      text->selectAll();
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      label->setSelection(0, static_cast<int>(label->text().size()));
    }
  });
}

void Controller::buildUI() {
  if (window) return;
  using ui::Weight;
  namespace color = ui::color;

  window = new MainWindow;
  window->setWindowTitle(qstr(ui::kWindowTitle));
  QPalette wp = window->palette();
  wp.setColor(QPalette::Window, qcolor(color::kBackground));
  window->setPalette(wp);
  setupMenus();

  rootView = new RootView([this] { layoutUI(); });
  rootView->setAutoFillBackground(true);
  rootView->setMinimumSize(ui::kMinWidth, ui::kMinHeight);
  window->setCentralWidget(rootView);

  headerView = new Panel(color::kGreen, 0, std::nullopt, rootView);
  logoImageView = new ImageView(ImageView::kFit, 10, color::kLogoBacking, std::nullopt, headerView);
  if (!logoData.isEmpty()) logoImageView->setImage(decodeImage(logoData, kLogoSide));
  titleLabel =
      new Label(ui::kWindowTitle, uiFont(18, Weight::kBold), color::kWhite, Qt::AlignLeft, headerView);
  versionLabel =
      new Label(state.appVersion, uiFont(12, Weight::kMedium), color::kVersion, Qt::AlignRight, headerView);
  avatarImageView = new ImageView(ImageView::kFill, 29, std::nullopt, color::kAvatarRing, headerView);
  avatarImageView->hide();
  statusLabel = new Label(std::string("● ") + ui::kInitialStatus, uiFont(14, Weight::kSemibold),
                          color::kPaleGreen, Qt::AlignLeft, headerView);
  statusSubLabel = new Label(ui::kStatusCaption, uiFont(12, Weight::kRegular), color::kStatusCaption,
                             Qt::AlignLeft, headerView);
  statusSubLabel->hide();
  // The system font's digits are all of one width, so the timer does not jitter.
  timerLabel = new Label("00:00:00", uiFont(17, Weight::kBold), color::kWhite, Qt::AlignRight, headerView);
  timerLabel->hide();
  timerSubLabel =
      new Label(ui::kTimerCaption, uiFont(11, Weight::kRegular), color::kVersion, Qt::AlignRight, headerView);
  timerSubLabel->hide();

  sessionTimer.start();

  codeCard = new Panel(color::kWhite, 12, color::kBorder, rootView);
  codeLabel = new Label(ui::kCodePlaceholder, uiFont(34, Weight::kBold), color::kCode, Qt::AlignLeft,
                        codeCard, false);
  codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  btnCopy = new QPushButton(codeCard);
  btnCopy->setCursor(Qt::PointingHandCursor);
  styleButton(btnCopy, ui::copyButtonLook(ui::CopyLook::kNormal));
  QObject::connect(btnCopy, &QPushButton::clicked, this, [this] { onCopyCode(); });
  codeCaption =
      new Label(ui::kCodeCaption, uiFont(12, Weight::kRegular), color::kMuted, Qt::AlignLeft, codeCard);

  feedHeaderLabel = new Label(ui::kFeedHeader, uiFont(12.5, Weight::kSemibold), color::kFeedHeader,
                              Qt::AlignLeft, rootView);

  feedModeControl = new QWidget(rootView);
  auto* group = new QButtonGroup(feedModeControl);
  const char* segments[2] = {ui::kFeedNormal, ui::kFeedDetailed};
  for (int i = 0; i < 2; ++i) {
    auto* b = new QPushButton(qstr(segments[i]), feedModeControl);
    b->setCheckable(true);
    b->setGeometry(i * 84, 0, 84, 22);
    b->setStyleSheet(qstr(fmt::format(
        "QPushButton {{ background-color: {}; color: {}; border: 1px solid {}; border-radius: 6px; "
        "font-size: 11px; font-weight: 500; padding: 0px; }} "
        "QPushButton:checked {{ background-color: {}; color: {}; }}",
        css(color::kUpdateBusyBg), css(color::kFeedHeader), css(color::kBorder), css(color::kWhite),
        css(color::kCode))));
    group->addButton(b, i);
    feedModeButtons[i] = b;
  }
  group->setExclusive(true);
  feedModeButtons[state.detailedFeed ? 1 : 0]->setChecked(true);
  QObject::connect(group, &QButtonGroup::idClicked, this, [this](int id) { onFeedModeChanged(id); });

  feedTextView = new QPlainTextEdit(rootView);
  feedTextView->setReadOnly(true);
  feedTextView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  feedTextView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  feedTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  feedTextView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  feedTextView->setFont(uiFont(11.5, Weight::kRegular, true));
  feedTextView->document()->setDocumentMargin(8);
  feedTextView->setStyleSheet(qstr(fmt::format(
      "QPlainTextEdit {{ background-color: {}; color: {}; border: 1px solid {}; border-radius: 10px; "
      "padding-left: 2px; padding-right: 2px; }}",
      css(color::kWhite), css(color::kFeedText), css(color::kBorder))));

  permissionsHeaderLabel = new Label(ui::kPermissionsHeader, uiFont(12.5, Weight::kSemibold), color::kFeedHeader,
                                     Qt::AlignLeft, rootView);
  for (int i = 0; i < ui::kPermissionCount; ++i) {
    auto* s = new QCheckBox(qstr(ui::kPermissionTitles[i]), rootView);
    s->setFont(uiFont(12, Weight::kRegular));
    s->setCursor(Qt::PointingHandCursor);
    s->setStyleSheet(qstr(fmt::format("QCheckBox {{ color: {}; }}", css(color::kFeedText))));
    s->setChecked(ui::permissionOn(state.permissions, i));
    // clicked: only the user's flips, never the state pushed back by the agent.
    QObject::connect(s, &QCheckBox::clicked, this, [this, i](bool on) { onPermissionClicked(i, on); });
    permissionSwitches[i] = s;
  }

  // The conversation: apart from the feed, in the window's own font, with who said it.
  chatView = new QTextEdit(rootView);
  chatView->setReadOnly(true);
  chatView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  chatView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chatView->setFont(uiFont(12, Weight::kRegular));
  chatView->document()->setDocumentMargin(6);
  chatView->setStyleSheet(qstr(fmt::format(
      "QTextEdit {{ background-color: {}; color: {}; border: 1px solid {}; border-radius: 10px; }}",
      css(color::kPaleGreen), css(color::kFeedText), css(color::kAvatarRing))));
  chatInput = new QLineEdit(rootView);
  chatInput->setMaxLength(ui::kChatMaxChars);
  chatInput->setPlaceholderText(qstr(ui::kChatPlaceholder));
  chatInput->setFont(uiFont(12, Weight::kRegular));
  QObject::connect(chatInput, &QLineEdit::returnPressed, this, [this] { onSendChatClicked(); });
  chatSendButton = new QPushButton(rootView);
  chatSendButton->setCursor(Qt::PointingHandCursor);
  styleButton(chatSendButton, {ui::kChatSend, color::kGreen, color::kWhite, std::nullopt, 12, Weight::kSemibold});
  QObject::connect(chatSendButton, &QPushButton::clicked, this, [this] { onSendChatClicked(); });

  updateButton = new QPushButton(rootView);
  updateButton->setCursor(Qt::PointingHandCursor);
  QObject::connect(updateButton, &QPushButton::clicked, this, [this] { onCheckUpdateClicked(); });

  consentLabel = new QLabel(rootView);
  consentLabel->setTextFormat(Qt::PlainText);
  consentLabel->setText(qstr(ui::kConsent));
  consentLabel->setWordWrap(true);
  consentLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  consentLabel->setFont(uiFont(10.5, Weight::kRegular));
  QPalette cp = consentLabel->palette();
  cp.setColor(QPalette::WindowText, qcolor(color::kMuted));
  consentLabel->setPalette(cp);

  // The least height leaves the consent whole where it wraps most.
  rootView->setMinimumSize(ui::kMinWidth,
                           static_cast<int>(std::ceil(ui::minimumContentHeight(consentHeight(ui::kMinWidth - 40)))));

  footerLabel =
      new Label(build::kLegalLine, uiFont(10.5, Weight::kMedium), color::kMuted, Qt::AlignHCenter, rootView);

  closeButton = new QPushButton(rootView);
  closeButton->setCursor(Qt::PointingHandCursor);
  QObject::connect(closeButton, &QPushButton::clicked, this, [this] { onToggleAccessClicked(); });

  // The content (the root view) is 500 × 668; the menu bar sits above it.
  window->resize(ui::kContentWidth, ui::kContentHeight + window->menuBar()->sizeHint().height());
  QPalette rp = rootView->palette();
  rp.setColor(QPalette::Window, qcolor(color::kBackground));
  rootView->setPalette(rp);
  rootView->resize(ui::kContentWidth, ui::kContentHeight);
  layoutUI();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    window->move(avail.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  applyState();
  applyUpdateBtn();
}

void Controller::layoutUI() {
  if (!window || !rootView || !closeButton) return;
  const bool avatarShown = !avatarData.isEmpty() && !avatarImageView->image().isNull();
  const ui::Frames f = ui::layoutUI(rootView->width(), rootView->height(), state.connKind, avatarShown,
                                    state.connectedAt, consentHeight(rootView->width() - 40));
  place(headerView, f.header);
  place(logoImageView, f.logo);
  place(titleLabel, f.title);
  place(versionLabel, f.version);
  place(avatarImageView, f.avatar);
  show(avatarImageView, f.showAvatar);
  place(timerLabel, f.timer);
  place(timerSubLabel, f.timerCaption);
  show(timerLabel, f.showTimer);
  show(timerSubLabel, f.showTimer);
  place(statusLabel, f.status);
  if (f.statusCaption) place(statusSubLabel, *f.statusCaption);
  show(statusSubLabel, f.showStatusCaption);
  place(codeCard, f.codeCard);
  place(codeLabel, f.codeLabel);
  place(btnCopy, f.copyButton);
  place(codeCaption, f.codeCaption);
  place(feedHeaderLabel, f.feedHeader);
  place(feedModeControl, f.feedMode);
  // A feed read at its end stays at its end when the view changes size.
  QScrollBar* bar = feedTextView->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  place(feedTextView, f.feedScroll);
  if (atEnd && bar->value() != bar->maximum()) bar->setValue(bar->maximum());
  place(chatView, f.chatList);
  place(chatInput, f.chatInput);
  place(chatSendButton, f.chatSend);
  place(updateButton, f.updateButton);
  place(consentLabel, f.consent);
  place(permissionsHeaderLabel, f.permissionsHeader);
  for (int i = 0; i < ui::kPermissionCount; ++i) place(permissionSwitches[i], f.permissionSwitches[i]);
  place(closeButton, f.accessButton);
  place(footerLabel, f.footer);
}

void Controller::applyUpdateBtn() {
  if (!window) return;
  if (updateButton->isEnabled() != state.updateBtnEnabled) updateButton->setEnabled(state.updateBtnEnabled);
  styleButton(updateButton, ui::updateButtonLook(state.updateBtnStyle, state.updateBtnTitle));
}

void Controller::applyFeedText() {
  if (!feedTextView) return;
  const std::string& text = ui::shownFeed(state);
  if (feedApplied_ && text == shownFeedText_) return;
  feedApplied_ = true;
  shownFeedText_ = text;
  feedTextView->setPlainText(qstr(text));
  feedTextView->moveCursor(QTextCursor::End);
  feedTextView->verticalScrollBar()->setValue(feedTextView->verticalScrollBar()->maximum());
}

void Controller::updateTimerText() {
  if (!window) return;
  const bool shown = ui::timerShown(state.connKind, state.connectedAt);
  if (shown) timerLabel->setFullText(qstr(ui::timerText(now(), state.connectedAt)));
  show(timerLabel, shown);
  show(timerSubLabel, shown);
}

void Controller::applyState() {
  if (!window) return;
  versionLabel->setFullText(qstr(state.appVersion));
  ui::State s = state;
  s.hasAvatar = !avatarImage.isNull();
  const ui::StateLook look = ui::lookFor(s);
  avatarImageView->setImage(look.avatarShown ? avatarImage : QImage());
  statusLabel->setFullText(qstr(look.statusText));
  statusLabel->setColor(look.statusColor);
  statusSubLabel->setFullText(qstr(look.statusCaption));
  statusSubLabel->setToolTip(qstr(look.statusCaption));  // whole, where the header cuts it
  applyPermissions();
  applyChat();
  updateTimerText();
  layoutUI();
  styleButton(closeButton, look.accessButton);
  codeLabel->setFullText(qstr(look.codeText));
  codeLabel->setColor(look.codeColor);
  if (btnCopy->isEnabled() != look.copyEnabled) btnCopy->setEnabled(look.copyEnabled);
  if (look.copyLook != ui::CopyLook::kUntouched) styleButton(btnCopy, ui::copyButtonLook(look.copyLook));
  applyFeedText();
}

void Controller::onFeedModeChanged(int segment) {
  state.detailedFeed = segment == 1;
  if (feedModeButtons[segment == 1 ? 1 : 0]) feedModeButtons[segment == 1 ? 1 : 0]->setChecked(true);
  applyFeedText();
}

void Controller::onCopyCode() {
  if (state.rawCode.empty() || state.connKind == 3) return;
  QGuiApplication::clipboard()->setText(qstr(state.rawCode));
  state.copiedFeedbackActive = true;
  styleButton(btnCopy, ui::copiedButtonLook());
  // Every press schedules its own reset; a later press does not extend the first one.
  schedule(ui::kCopyFeedbackMs, [self = QPointer<Controller>(this)] {
    if (!self) return;
    self->state.copiedFeedbackActive = false;
    self->applyState();
  });
}

void Controller::onCheckUpdateClicked() { gCallbacks.onCheckUpdate(); }

void Controller::onPermissionClicked(int permission, bool allowed) {
  // Shown as chosen at once; the agent's push confirms it.
  if (allowed) {
    state.permissions |= 1u << permission;
  } else {
    state.permissions &= ~(1u << permission);
  }
  gCallbacks.onSetPermission(permission, allowed ? 1 : 0);
}

void Controller::applyPermissions() {
  for (int i = 0; i < ui::kPermissionCount; ++i) {
    if (!permissionSwitches[i]) continue;
    const bool on = ui::permissionOn(state.permissions, i);
    if (permissionSwitches[i]->isChecked() != on) permissionSwitches[i]->setChecked(on);
  }
}

void Controller::applyChat() {
  if (!chatView) return;
  const bool open = ui::chatEnabled(state.connKind);
  if (chatInput->isEnabled() != open) chatInput->setEnabled(open);
  if (chatSendButton->isEnabled() != open) chatSendButton->setEnabled(open);
  if (shownChat_ == chat) return;
  shownChat_ = chat;
  QString html;
  if (chat.empty()) {
    html = QStringLiteral("<span style=\"color:%1\">%2</span>")
               .arg(qstr(css(ui::color::kMuted)), qstr(ui::kChatEmpty).toHtmlEscaped());
  }
  for (const auto& e : chat) {
    // "[time] who:" in the line's own colour, the text as sent: plain, never markup.
    const QString head = qstr(ui::chatHead(e)), body = qstr(e.text);
    const ui::Rgb who = e.fromUser ? ui::color::kMuted : ui::color::kGreen;
    html += QStringLiteral("<p style=\"margin:0 0 4px 0\"><b style=\"color:%1\">%2</b> %3</p>")
                .arg(qstr(css(who)), head.toHtmlEscaped(), body.toHtmlEscaped());
  }
  chatView->setHtml(html);
  chatView->verticalScrollBar()->setValue(chatView->verticalScrollBar()->maximum());
}

void Controller::onSendChatClicked() {
  if (!chatInput || !ui::chatEnabled(state.connKind)) return;
  const QByteArray text = chatInput->text().toUtf8();
  if (gCallbacks.onSendChat(text.constData()) == 1) chatInput->clear();
}

double Controller::consentHeight(double contentWidth) const {
  if (!consentLabel) return ui::kConsentHeight;
  // The text and its font never change: measured once per width (every push lays out).
  const int width = static_cast<int>(contentWidth);
  if (consentMeasured.first != width) {
    // A pixel of slack: the line height is rounded, the last line's descenders must show.
    consentMeasured = {width, consentLabel->heightForWidth(width) + 1.0};
  }
  return consentMeasured.second;
}

void Controller::onToggleAccessClicked() {
  if (gCallbacks.onToggleAccess() == 1) ui::requestMissingPermissions(permissions);
}

void Controller::stopLoop() {
  if (window) window->hide();
  stopped = true;
  QCoreApplication::exit(0);
}

void Controller::setLogo(QByteArray data) {
  logoData = std::move(data);
  if (logoImageView && !logoData.isEmpty()) logoImageView->setImage(decodeImage(logoData, kLogoSide));
}

void Controller::setAvatar(QByteArray data) {
  if (data.isEmpty() && avatarData.isEmpty()) return;
  if (data == avatarData) return;
  avatarData = std::move(data);
  avatarImage = avatarData.isEmpty() ? QImage() : decodeImage(avatarData, kAvatarSide);
}

Controller& controller() {
  if (!gController) gController = new Controller;
  return *gController;
}

void resetController() {
  delete gController;
  gController = nullptr;
}

}  // namespace agentwin::qtui

// ---- entry points

using agentwin::qtui::controller;
using agentwin::qtui::post;

extern "C" int mm_ui_init(const mm_ui_callbacks* callbacks, char* err, int errLen) {
  auto report = [&](const char* text) {
    if (err && errLen > 0) {
      std::strncpy(err, text, static_cast<size_t>(errLen) - 1);
      err[errLen - 1] = '\0';
    }
    return 0;
  };
  if (!callbacks || !callbacks->onToggleAccess || !callbacks->onCheckUpdate || !callbacks->onRefresh ||
      !callbacks->onSetPermission || !callbacks->onSendChat) {
    return report("окну не переданы обработчики");
  }
  base::MutexLock g(agentwin::qtui::gAppMu);
  agentwin::qtui::gCallbacks = *callbacks;
  if (agentwin::qtui::gApp) return 1;
  // Without a display Qt would abort the process; say why instead.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((!display || !*display) && (!wayland || !*wayland) && (!platform || !*platform)) {
    return report("нет графического дисплея: переменная DISPLAY не задана");
  }
  // The menus stay in the window: a desktop's global menu service is reached over D-Bus,
  // which the window has no other use for.
  QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  auto* app = new QApplication(agentwin::qtui::gArgc, agentwin::qtui::gArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromUtf8(agentwin::ui::kWindowTitle));
  agentwin::qtui::gQuitFilter = new agentwin::qtui::QuitFilter;
  app->installEventFilter(agentwin::qtui::gQuitFilter);
  agentwin::qtui::gApp = app;
  return 1;
}

extern "C" void mm_ui_shutdown(void) {
  agentwin::qtui::resetController();
  QApplication* app = nullptr;
  {
    base::MutexLock g(agentwin::qtui::gAppMu);
    app = std::exchange(agentwin::qtui::gApp, nullptr);
  }
  delete app;
  delete std::exchange(agentwin::qtui::gQuitFilter, nullptr);
}

extern "C" void mm_ui_run(void) {
  {
    base::MutexLock g(agentwin::qtui::gAppMu);
    if (!agentwin::qtui::gApp) return;
  }
  auto& c = controller();
  if (c.stopped) return;
  c.buildUI();
  c.window->show();
  c.window->raise();
  c.window->activateWindow();
  if (!c.stopped) QApplication::exec();
}

extern "C" void mm_ui_stop(void) {
  post([] { controller().stopLoop(); });
}

extern "C" void mm_ui_set_version(const char* version) {
  std::string v = version ? agentwin::ui::decodeText(version) : std::string(agentwin::ui::kDefaultVersion);
  post([v = std::move(v)]() mutable {
    auto& c = controller();
    c.state.appVersion = std::move(v);
    if (c.versionLabel) c.versionLabel->setFullText(agentwin::qtui::qstr(c.state.appVersion));
  });
}

extern "C" void mm_ui_set_logo(const void* bytes, int32_t length) {
  post(
      [data = agentwin::qtui::copyBytes(bytes, length)]() mutable { controller().setLogo(std::move(data)); });
}

extern "C" void mm_ui_set_avatar(const void* bytes, int32_t length) {
  post([data = agentwin::qtui::copyBytes(bytes, length)]() mutable {
    controller().setAvatar(std::move(data));
  });
}

extern "C" void mm_ui_set_connected_at(int64_t unixSeconds) {
  post([unixSeconds] {
    auto& c = controller();
    c.state.connectedAt = unixSeconds;
    c.updateTimerText();
  });
}

extern "C" void mm_ui_update(const char* code, int32_t kind, const char* status, const char* feedNormal,
                             const char* feedDetailed) {
  using agentwin::ui::decodeText;
  // The feeds are copied as they are and decoded on the GUI thread only when they changed:
  // an unchanged push then costs a copy and a comparison, not a validation of every byte.
  auto raw = [](const char* s) { return s ? std::string(s) : std::string(); };
  post([code = decodeText(code), kind, status = decodeText(status), normal = raw(feedNormal),
        detailed = raw(feedDetailed)]() mutable {
    auto& c = controller();
    c.state.rawCode = std::move(code);
    c.state.connKind = kind;
    c.state.connStatus = std::move(status);
    if (normal != c.rawFeedNormal) {
      c.state.feedNormalText = decodeText(normal);
      c.rawFeedNormal = std::move(normal);
    }
    if (detailed != c.rawFeedDetail) {
      c.state.feedDetailText = decodeText(detailed);
      c.rawFeedDetail = std::move(detailed);
    }
    c.applyState();
  });
}

extern "C" void mm_ui_set_update_btn(const char* title, int32_t style, int enabled) {
  std::string t = title ? agentwin::ui::decodeText(title) : std::string(agentwin::ui::kCheckUpdates);
  post([t = std::move(t), style, enabled]() mutable {
    auto& c = controller();
    c.state.updateBtnTitle = std::move(t);
    c.state.updateBtnStyle = style;
    c.state.updateBtnEnabled = enabled != 0;
    c.applyUpdateBtn();
  });
}

extern "C" void mm_ui_set_permissions(uint32_t mask) {
  post([mask] {
    auto& c = controller();
    c.state.permissions = mask & agentwin::ui::kAllPermissions;
    c.applyPermissions();
  });
}

extern "C" void mm_ui_set_operators(const char* namesByLine, const char* controlHolder) {
  using agentwin::ui::decodeText;
  post([names = agentwin::ui::splitOperators(decodeText(namesByLine)), holder = decodeText(controlHolder)]() mutable {
    auto& c = controller();
    c.state.operators = std::move(names);
    c.state.controlHolder = std::move(holder);
    c.applyState();
  });
}

extern "C" void mm_ui_set_chat(const char* records) {
  post([chat = agentwin::ui::parseChat(agentwin::ui::decodeText(records))]() mutable {
    auto& c = controller();
    c.chat = std::move(chat);
    c.applyChat();
  });
}

extern "C" void mm_ui_request_refresh(void) {
  post([] { agentwin::qtui::gCallbacks.onRefresh(); });
}
