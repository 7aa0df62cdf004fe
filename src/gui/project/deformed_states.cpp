/*
 * DeformedStates keeps every state-indexed record in step: tiles and heights hold one list per
 * state, mosaicOf is keyed by state, and resultStates maps each result index to its state. A
 * deletion removes the state from both lists and then re-keys mosaicOf and resultStates together
 * through keyAfterDelete. The single-image operations work only on heights.front(), where an empty
 * path marks an image without a file and trailing empty paths are trimmed.
 * renumberStateResultFiles then makes the files on disk follow a deletion through the
 * ProjectFolder, moving each later state's files one number down.
 */
#include "gui/project/deformed_states.h"

#include "gui/project/result_files.h"
#include "platform/replaced_file.h"

#include <QDebug>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <utility>

namespace tavro::gui {

// The longer of the two lists, so a state present in only one of them still counts.
int DeformedStates::count() const { return static_cast<int>(std::max(tiles.size(), heights.size())); }

void DeformedStates::matchCounts() {
    // At least one: with both lists empty, each still ends with one empty entry. With 3 tile
    // states and 1 height state, heights is padded to 3.
    const int n = std::max(count(), 1);
    while (tiles.size() < n)
        tiles.append(QStringList());
    while (heights.size() < n)
        heights.append(QStringList());
}

int DeformedStates::addState() {
    // Padding first makes the appended entry the same index in both lists: tiles 2 and heights 1
    // become 2 and 2, then 3 and 3, and 2 is returned.
    matchCounts();
    tiles.append(QStringList());
    heights.append(QStringList());
    return static_cast<int>(tiles.size()) - 1;
}

int DeformedStates::keyAfterDelete(int key, int deleted) {
    if (key == deleted)
        return -1;
    // With deleted = 2, key 1 stays 1 and key 3 becomes 2.
    return key > deleted ? key - 1 : key;
}

int DeformedStates::deleteState(int state) {
    if (state < 0 || state >= count())
        return -1;
    // The lists may differ in length, so each removal is bounds-checked on its own.
    if (state < tiles.size())
        tiles.removeAt(state);
    if (state < heights.size())
        heights.removeAt(state);
    std::map<int, int> mosaics;
    // Rebuilt rather than edited in place, since the keys change; the deleted state's entry is
    // dropped and positions are kept as they were.
    for (const auto& [key, position] : mosaicOf)
        if (const int kept = keyAfterDelete(key, state); kept >= 0)
            mosaics[kept] = position;
    mosaicOf = std::move(mosaics);
    // The result is looked up before re-keying, while its entry still carries the old state
    // number.
    const int removed = forgetResult(state);
    for (int& key : resultStates)
        key = keyAfterDelete(key, state);
    return removed;
}

bool DeformedStates::moveHeights(int state, int first, int last, int destination) {
    if (state < 0 || state >= heights.size())
        return false;
    QStringList& list = heights[state];
    const int n = static_cast<int>(list.size());
    // A destination inside [first, last + 1] would leave the order as it was, so it counts as no
    // move.
    if (first < 0 || last < first || last >= n || destination < 0 || destination > n ||
        (destination >= first && destination <= last + 1))
        return false;
    // For the list a b c d e, rows 1..2 moved to destination 4 give a d b c e.
    if (destination > last)
        std::rotate(list.begin() + first, list.begin() + last + 1, list.begin() + destination);
    else
        std::rotate(list.begin() + destination, list.begin() + first, list.begin() + last + 1);
    return true;
}

namespace {

void trimEmptyTail(QStringList& list) {
    while (!list.isEmpty() && list.back().isEmpty())
        list.removeLast();
}

}  // namespace

void DeformedStates::followImageRemoval(const std::vector<int>& removedDescending) {
    if (heights.isEmpty())
        return;
    QStringList& list = heights.front();
    // Descending order keeps the indices of rows not yet removed valid.
    for (int row : removedDescending)
        if (row >= 0 && row < list.size())
            list.removeAt(row);
    trimEmptyTail(list);
}

void DeformedStates::followImageMove(int first, int last, int destination, int imageCount) {
    if (heights.isEmpty() || heights.front().isEmpty())
        return;
    QStringList& list = heights.front();
    // Images beyond the last file have none: the rows a move reaches are filled with empty ones first.
    while (list.size() < imageCount)
        list.append(QString());
    // Even when the move is refused, trimming undoes the padding added above.
    moveHeights(0, first, last, destination);
    trimEmptyTail(list);
}

void DeformedStates::removeHeightFiles(const std::vector<int>& rowsDescending) {
    if (heights.isEmpty())
        return;
    QStringList& list = heights.front();
    for (int row : rowsDescending)
        if (row >= 0 && row < list.size())
            list[row].clear();
    trimEmptyTail(list);
}

void DeformedStates::addHeightFiles(const QStringList& files) {
    if (heights.isEmpty())
        heights.append(QStringList());
    QStringList& list = heights.front();
    int row = 0;
    for (const QString& file : files) {
        // With the list a, "", b and the files x, y: x fills row 1, and y is appended as row 3.
        while (row < list.size() && !list[row].isEmpty())
            ++row;
        if (row < list.size())
            list[row] = file;
        else
            list.append(file);
    }
}

int DeformedStates::heightFileCount() const {
    if (heights.isEmpty())
        return 0;
    return static_cast<int>(
        std::count_if(heights.front().begin(), heights.front().end(), [](const QString& f) { return !f.isEmpty(); }));
}

int DeformedStates::resultIndex(int state) const {
    const auto found = std::find(resultStates.begin(), resultStates.end(), state);
    return found == resultStates.end() ? -1 : static_cast<int>(found - resultStates.begin());
}

int DeformedStates::forgetResult(int state) {
    const int removed = resultIndex(state);
    if (removed >= 0)
        resultStates.erase(resultStates.begin() + removed);
    return removed;
}

int DeformedStates::stateOfResult(int result) const {
    // An out-of-range result gives -1, so resultBaseName then returns an empty string.
    return result >= 0 && result < resultCount() ? resultStates[static_cast<std::size_t>(result)] : -1;
}

QString DeformedStates::resultBaseName(int result) const {
    const int state = stateOfResult(result);
    return state >= 0 ? mosaicBaseName(state) : QString();
}

std::vector<int> DeformedStates::adoptMosaicsAsResults() {
    std::vector<std::pair<int, int>> byPosition;
    // Pairs are sorted by position first, so results follow mosaic order.
    for (const auto& [state, position] : mosaicOf)
        byPosition.emplace_back(position, state);
    std::sort(byPosition.begin(), byPosition.end());
    std::vector<int> states;
    std::vector<int> previous;
    for (const auto& [position, state] : byPosition) {
        states.push_back(state);
        // Read before resultStates is replaced, so this is the old index. From old {2} and mosaics
        // of state 0 at 0 and state 2 at 1, the result is new {0, 2} and returned {-1, 0}.
        previous.push_back(resultIndex(state));
    }
    resultStates = std::move(states);
    return previous;
}

void DeformedStates::adoptStoredResults(const std::function<bool(int)>& stored) {
    resultStates.clear();
    for (int state = 0; state < count(); ++state)
        if (mosaicOf.count(state) != 0 || stored(state))
            resultStates.push_back(state);
}

std::vector<int> DeformedStates::namesLeaving(const QStringList& names, const QStringList& deletedTiles) {
    QStringList gone;
    for (const QString& tile : deletedTiles)
        gone << QFileInfo(tile).completeBaseName();
    std::vector<int> leaving;
    // Walked backwards so that the positions come out in descending order.
    for (int i = static_cast<int>(names.size()) - 1; i >= 0; --i)
        if (gone.contains(names[i]))
            leaving.push_back(i);
    return leaving;
}

QString DeformedStates::mosaicBaseName(int state) { return QStringLiteral("mosaic_state_%1").arg(state + 1); }

QString DeformedStates::heightBaseName(int state) {
    // Zero-padded to three digits: state 0 gives state_001, while its mosaic base is
    // mosaic_state_1.
    return QStringLiteral("state_%1").arg(state + 1, 3, 10, QLatin1Char('0'));
}

QStringList DeformedStates::stateResultFiles(int state, const QStringList& criterionSlugs) {
    return resultFilesOf(mosaicBaseName(state), criterionSlugs, ResultKinds::Correlation) +
           resultFilesOf(heightBaseName(state), criterionSlugs, ResultKinds::Height);
}

bool renumberStateResultFiles(const ProjectFolder& folder, int deleted, int stateCount,
                              const QStringList& criterionSlugs, const QStringList& keptFiles, QStringList* left) {
    // With no held folder or no deleted state there is nothing on disk to renumber, which counts
    // as success.
    if (!folder.isHeld() || deleted < 0)
        return true;
    QStringList failures;
    // The deleted state's files go first, freeing its names for state deleted + 1.
    bool ok = folder.removeFiles(DeformedStates::stateResultFiles(deleted, criterionSlugs), keptFiles, failures);
    const QSet<QString> kept(keptFiles.begin(), keptFiles.end());
    // Upwards, so each target's own files have moved on before it is written.
    // A state whose file could not move keeps none: the file still at its
    // name is the state's it followed, never its own.
    for (int state = deleted + 1; state < stateCount; ++state) {
        const QStringList from = DeformedStates::stateResultFiles(state, criterionSlugs);
        const QStringList to = DeformedStates::stateResultFiles(state - 1, criterionSlugs);
        // Both lists come from the same function with the same slugs, so index i names the same
        // kind of file in each.
        for (qsizetype i = 0; i < from.size(); ++i) {
            // A name that a kept input's results also write is that input's: neither taken nor overwritten.
            if (kept.contains(from[i]) || kept.contains(to[i]))
                continue;
            QString error;
            // Empty also when the file is there but not ours; the lower name is then cleared as
            // well.
            if (folder.existingOwnFiles({from[i]}).isEmpty()) {
                // Nothing of this state's: the name below must hold nothing either.
                if (!folder.removeFile(to[i], error)) {
                    failures << error;
                    ok = false;
                }
                continue;
            }
            if (folder.renameFile(from[i], to[i], error))
                continue;
            failures << error;
            ok = false;
            if (!folder.removeFile(to[i], error))
                failures << error;
        }
    }
    // What is left under the last number belongs to no state now, and would
    // be the next state's once one is added.
    if (stateCount > deleted + 1)
        ok = folder.removeFiles(DeformedStates::stateResultFiles(stateCount - 1, criterionSlugs), keptFiles,
                                failures) && ok;
    for (const QString& failure : failures)
        qWarning().noquote() << "[Project]" << failure;
    // Failures are appended to the caller's list, which may be null.
    if (left)
        *left << failures;
    return ok;
}

bool removeResultFilesOf(const ProjectFolder& folder, const QStringList& baseNames, const QStringList& keptNames,
                         const QStringList& criterionSlugs, QStringList* left) {
    // With no held folder or no names there is nothing to remove, which counts as success.
    if (!folder.isHeld() || baseNames.isEmpty())
        return true;
    QStringList gone;
    for (const QString& base : baseNames)
        gone << resultFilesOf(base, criterionSlugs);
    QStringList kept;
    for (const QString& base : keptNames)
        kept << resultFilesOf(base, criterionSlugs);
    QStringList failures;
    // A file written by both a removed base and a kept base is left in place.
    const bool ok = folder.removeFiles(gone, kept, failures);
    if (left)
        *left << failures;
    return ok;
}

}  // namespace tavro::gui
