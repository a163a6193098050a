/*
 * Records which page shows which group or Bitchat conversation, and answers whether that content
 * is really in front of the user. A page registers itself with a set call and withdraws with the
 * matching clear call, which is ignored once another page has taken over the slot. The visibility
 * tests combine that record with a mounted root context and a resumed application. Snack bars and
 * page pushes go through the attached messenger and navigator and fall back to doing nothing or an
 * empty result without them.
 */
#include "service/shell/app_ui.h"

#include "platform/application_state.h"

#include <cmath>
#include <vector>

namespace wendloper {
namespace {

// An inverted rectangle counts as empty too, which makes this the overlap test below: a piece
// ending at x = 10 and an occluder starting at x = 15 give a cut with left 15 and right 10.
bool isEmpty(const QRectF &r)
{
    return r.left() >= r.right() || r.top() >= r.bottom();
}

bool isFinite(const QRectF &r)
{
    return std::isfinite(r.left()) && std::isfinite(r.top()) && std::isfinite(r.right())
        && std::isfinite(r.bottom());
}

// Rectangles from edges, so that a piece is never normalised into something it was not.
QRectF fromEdges(qreal left, qreal top, qreal right, qreal bottom)
{
    QRectF r;
    r.setCoords(left, top, right, bottom);
    return r;
}

} // namespace

AppUi::AppUi(ApplicationState &state, QObject *parent) : QObject(parent), state_(state) {}

AppUi::~AppUi() = default;

// Recorded views stay in place; the visibility tests turn false because context() is now null.
void AppUi::detach()
{
    navigator_ = nullptr;
    messenger_ = nullptr;
}

QObject *AppUi::context() const
{
    return navigator_ ? navigator_->rootContext() : nullptr;
}

AppTheme AppUi::theme() const
{
    return context() ? navigator_->theme() : AppTheme{};
}

std::optional<QLocale> AppUi::locale() const
{
    return context() ? navigator_->locale() : std::nullopt;
}

void AppUi::message(const QString &title, const QString &text, std::optional<QColor> backgroundColor,
                    std::optional<QColor> colorText)
{
    if (!messenger_) {
        return;
    }
    messenger_->show(SnackBar{title, text, backgroundColor, colorText});
}

void AppUi::show(const SnackBar &snackBar)
{
    if (messenger_) {
        messenger_->show(snackBar);
    }
}

wendl::Future<QVariant> AppUi::open(PageBuilder builder)
{
    // A completed future keeps a caller that awaits the page from waiting forever.
    if (!navigator_) {
        return wendl::Future<QVariant>::ready(QVariant());
    }
    return navigator_->push(std::move(builder));
}

bool AppUi::onScreen() const
{
    return context() != nullptr && state_.resumed();
}

void AppUi::setGroupView(Page page, const QString &groupId, bool visible)
{
    groupViewOwner_ = page;
    visibleGroupId_ = groupId;
    groupVisible_ = visible;
}

void AppUi::clearGroupView(Page page)
{
    // When a new page registers before the old one is torn down, the old page's late clear must
    // not wipe the new record.
    if (page != groupViewOwner_) {
        return;
    }
    groupViewOwner_ = nullptr;
    visibleGroupId_.reset();
    groupVisible_ = false;
}

bool AppUi::isGroupVisible(const QString &groupId) const
{
    return groupVisible_ && visibleGroupId_ == groupId && onScreen();
}

void AppUi::setBitchatView(Page page, BitchatView view)
{
    bitchatViewOwner_ = page;
    // Each call stores a new pointer, so observers are notified even if the contents are equal.
    // The owner is set first, so they already see the right one.
    visibleBitchatView_ = std::make_shared<const BitchatView>(std::move(view));
}

void AppUi::clearBitchatView(Page page)
{
    if (page != bitchatViewOwner_) {
        return;
    }
    bitchatViewOwner_ = nullptr;
    visibleBitchatView_ = nullptr;
}

bool AppUi::isBitchatVisible(const QString &owner, const QVariant &persona, const QString &peerKey) const
{
    // The local copy keeps the view alive while stillShown() runs, even if the record is replaced
    // meanwhile.
    const std::shared_ptr<const BitchatView> view = visibleBitchatView_.value();
    return view && view->owner == owner && view->persona == persona && view->peerKey == peerKey
        && view->stillShown && view->stillShown() && onScreen();
}

void AppUi::addBitchatOcclusion(const void *owner, OcclusionSource source)
{
    occlusionSources_.insert_or_assign(owner, std::move(source));
    // Raised after the source is stored, so an observer that re-evaluates at once already counts
    // it. A source whose rectangle merely moves does not change the revision.
    occlusionRevision_ = occlusionRevision_.value() + 1;
}

void AppUi::removeBitchatOcclusion(const void *owner)
{
    if (occlusionSources_.erase(owner) > 0) {
        occlusionRevision_ = occlusionRevision_.value() + 1;
    }
}

bool AppUi::isBitchatTextUncovered(const QRectF &rect) const
{
    if (!isFinite(rect) || isEmpty(rect)) {
        return false;
    }
    // Holds the parts of the text still uncovered; each occluder is subtracted from all of them in
    // turn.
    std::vector<QRectF> pieces{rect};
    for (const auto &[owner, source] : occlusionSources_) {
        std::optional<QRectF> occluder;
        try {
            occluder = source ? source() : std::nullopt;
        } catch (...) {
            // An occluder that cannot say what it covers may cover everything: the text does not
            // count as seen.
            return false;
        }
        if (!occluder || isEmpty(*occluder)) {
            continue;
        }
        if (!isFinite(*occluder)) {
            return false;
        }
        std::vector<QRectF> next;
        for (const QRectF &piece : pieces) {
            const qreal left = std::max(piece.left(), occluder->left());
            const qreal top = std::max(piece.top(), occluder->top());
            const qreal right = std::min(piece.right(), occluder->right());
            const qreal bottom = std::min(piece.bottom(), occluder->bottom());
            const QRectF cut = fromEdges(left, top, right, bottom);
            if (isEmpty(cut)) {
                next.push_back(piece);
                continue;
            }
            // The strips above and below take the piece's full width, the side ones only the cut's
            // height, so they never overlap. Cutting x 40–60, y 10–20 out of a 100 by 50 piece
            // leaves y 0–10, y 20–50, and x 0–40 and 60–100 between y 10 and 20.
            for (const QRectF &part : {fromEdges(piece.left(), piece.top(), piece.right(), top),
                                       fromEdges(piece.left(), bottom, piece.right(), piece.bottom()),
                                       fromEdges(piece.left(), top, left, bottom),
                                       fromEdges(right, top, piece.right(), bottom)}) {
                if (!isEmpty(part)) {
                    next.push_back(part);
                }
            }
        }
        pieces = std::move(next);
        if (pieces.empty()) {
            return false;
        }
    }
    return true;
}

void AppUi::setHomePage(Page page, std::function<void()> showDevicesTab)
{
    homePage_ = page;
    showDevicesTab_ = std::move(showDevicesTab);
}

void AppUi::clearHomePage(Page page)
{
    if (page == homePage_) {
        homePage_ = nullptr;
        showDevicesTab_ = nullptr;
    }
}

bool AppUi::showDevicesTab()
{
    if (!showDevicesTab_) {
        return false;
    }
    // Counted only when a home page is there to act, and before its action runs.
    devicesTabRequests_ = devicesTabRequests_.value() + 1;
    showDevicesTab_();
    return true;
}

} // namespace wendloper
