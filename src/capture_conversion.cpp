#include "capture_conversion.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "regular_file.h"

CaptureConversion::CaptureConversion(LineSource capture, std::optional<Calibration> calibration,
                                     ConversionSteps steps)
    : capture_(std::move(capture)), calibration_(std::move(calibration)), steps_(steps) {
    if (calibration_ && (calibration_->dark.size() != capture_.lineSamples() ||
                         calibration_->range.size() != capture_.lineSamples())) {
        throw std::runtime_error("A calibration must hold " + std::to_string(capture_.bands()) +
                                 " x " + std::to_string(capture_.width()) + " means");
    }
}

size_t CaptureConversion::linesPerBlock() const {
    // Blocks that fit in a core's cache: the runs of each band written to the
    // result grow with the block, but a block that spills costs more than that.
    constexpr size_t blockBytes = size_t{512} << 10;
    return std::max({size_t{1}, blockBytes / (capture_.lineSamples() * sizeof(float)),
                     capture_.minimumBlockLines()});
}

template <class V, class F>
void CaptureConversion::forEachBlock(size_t firstLine, size_t lineCount,
                                     const CubeExtremaOf<V>* extrema, const CubeViewOf<V>* target,
                                     F&& f) const {
    // Lines go straight to `target` when there is one, else through a block that
    // stays in the cache.
    const size_t blockLines = std::min(linesPerBlock(), lineCount);
    std::vector<V> block(target ? 0 : blockLines * capture_.lineSamples());
    const CubeViewOf<V> blockView = interleavedView(block.data(), inputBands(), width());
    std::vector<unsigned char> scratch;
    const RunHandlerOf<V> process = runSteps(extrema);
    for (size_t done = 0; done < lineCount; done += blockLines) {
        const size_t count = std::min(blockLines, lineCount - done);
        const CubeViewOf<V> into = target ? target->from(done) : blockView;
        capture_.readLines(firstLine + done, count, into, scratch, process);
        f(linesOf(into, count, inputBands(), width()), firstLine + done);
    }
}

template <class V>
RunHandlerOf<V> CaptureConversion::runSteps(const CubeExtremaOf<V>* extrema) const {
    // Stored samples given as they are go through no step.
    if constexpr (!std::is_floating_point_v<V>) {
        return nullptr;
    } else {
        const bool gained = !(steps_.pixelGain == 1.0f);
        if (!calibration_ && !gained && !extrema) return nullptr;
        return [this, gained, extrema](V* values, size_t lineOffset, size_t count) {
            if (calibration_) calibrateRun(values, lineOffset, count, *calibration_);
            if (gained) applyGain(values, count, steps_.pixelGain);
            if (extrema) normalizeValues(values, count, *extrema);
        };
    }
}

template <class V>
CubeExtremaOf<V> CaptureConversion::extrema(size_t threads) const {
    // Column ranges are kept as floats, which settle float extrema only.
    if constexpr (std::is_same_v<V, float>) {
        if (const std::optional<CubeExtrema> settled = extremaFromColumnRanges(threads)) {
            return *settled;
        }
    }
    std::optional<ExtremaScan<V>> scan;
    forEachBlock<V>(0, height(), nullptr, nullptr, [&](InterleavedLinesOf<V> lines, size_t first) {
        offerTo(scan, lines, first);
    });
    return scan->result();
}

namespace {

// Runs f(k) for k in [0, count) on `count` threads, k = 0 on this one; returns once
// all have finished, rethrowing the first exception any of them threw.
template <class F>
void runSideBySide(size_t count, F&& f) {
    std::vector<std::exception_ptr> failures(count);
    const auto run = [&](size_t k) {
        try {
            f(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> threads;
        // Joins the threads started so far however this block is left.
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (std::thread& t : threads) t.join();
            }
        } joiner{threads};
        for (size_t k = 1; k < count; ++k) threads.emplace_back(run, k);
        run(0);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

ColumnRanges CaptureConversion::columnRanges(size_t threads) const {
    const size_t parts = std::max<size_t>(1, std::min(threads, height()));
    std::vector<ColumnRanges> ranges(parts);
    runSideBySide(parts, [&](size_t k) {
        const size_t first = height() * k / parts, end = height() * (k + 1) / parts;
        ranges[k] = capture_.columnRanges(first, end - first);
    });
    for (size_t k = 1; k < parts; ++k) mergeColumnRanges(ranges[0], ranges[k]);
    return std::move(ranges[0]);
}

std::optional<CubeExtrema> CaptureConversion::extremaFromColumnRanges(size_t threads) const {
    // Each value of a column is one of its stored samples through the same steps.
    // When those steps keep the order of values (calibration divides by a span of
    // one sign; gain 1; no scaling) and make no NaN (no no-data value), a column's
    // extrema are the steps applied to its smallest and largest sample, and the
    // cube's are theirs. Equal floats differ only as +0 and -0, so that settles
    // every result but a zero one, whose sign the first zero in scan order decides:
    // only integer samples, uncalibrated, give zeros that are all +0. The scan
    // settles the rest.
    if (!(steps_.pixelGain == 1.0f) || capture_.layout().meaning.changesValues()) {
        return std::nullopt;
    }
    ColumnRanges ranges = columnRanges(threads);
    if (std::isnan(ranges.first)) return std::nullopt;
    if (calibration_) {
        for (size_t i = 0; i < ranges.low.size(); ++i) {
            const float span = calibration_->range[i];
            if (!(span > 0.0f || span < 0.0f)) return std::nullopt;
            calibrateRun(&ranges.low[i], i, 1, *calibration_);
            calibrateRun(&ranges.high[i], i, 1, *calibration_);
            if (span < 0.0f) std::swap(ranges.low[i], ranges.high[i]);
        }
    }
    CubeExtrema extrema{ranges.low[0], ranges.high[0]};
    for (size_t i = 1; i < ranges.low.size(); ++i) {
        extrema.min = ranges.low[i] < extrema.min ? ranges.low[i] : extrema.min;
        extrema.max = ranges.high[i] > extrema.max ? ranges.high[i] : extrema.max;
    }
    const bool zerosArePositive = capture_.holdsIntegers() && !calibration_;
    if ((extrema.min == 0.0f || extrema.max == 0.0f) && !zerosArePositive) return std::nullopt;
    return extrema;
}

template <class V>
void CaptureConversion::offerTo(std::optional<ExtremaScan<V>>& scan, InterleavedLinesOf<V> lines,
                                size_t firstLine) const {
    // The first block starts the cube.
    if (!scan) scan.emplace(lines.data[0], height(), capture_.layout().meaning.noData);
    scan->offer(lines, firstLine);
}

void checkLinesIn(const LineSource& capture, size_t firstLine, size_t lineCount) {
    const size_t height = capture.height();
    if (firstLine > height || lineCount > height - firstLine) {
        throw std::runtime_error("Lines " + std::to_string(firstLine) + " to " +
                                 std::to_string(firstLine + lineCount) + " lie outside " +
                                 capture.path() + ", which holds " + std::to_string(height) +
                                 " lines");
    }
}

void CaptureConversion::checkLines(size_t firstLine, size_t lineCount) const {
    checkLinesIn(capture_, firstLine, lineCount);
}

template <class V>
const CubeExtremaOf<V>* CaptureConversion::normalizingExtrema(
    const CubeExtremaOf<V>* extrema) const {
    if (!steps_.normalize) return nullptr;
    if (!extrema) throw std::runtime_error("Normalising needs the extrema of the whole capture");
    return extrema;
}

template <class V>
void CaptureConversion::convertLines(size_t firstLine, size_t lineCount,
                                     const typename NotDeduced<CubeExtremaOf<V>>::type* extrema,
                                     CubeViewOf<V> dest) const {
    const CubeExtremaOf<V>* normalizeWith = normalizingExtrema(extrema);
    checkLines(firstLine, lineCount);
    if (readsStraightIntoResult()) {
        forEachBlock<V>(firstLine, lineCount, normalizeWith, &dest,
                        [](InterleavedLinesOf<V>, size_t) {});
        return;
    }
    forEachBlock<V>(firstLine, lineCount, normalizeWith, nullptr,
                    [&](InterleavedLinesOf<V> lines, size_t first) {
                        if constexpr (std::is_floating_point_v<V>) {
                            if (derives()) return writeBandRatios(lines, dest, first - firstLine);
                        }
                        scatterBands(lines, dest, first - firstLine);
                    });
}

ResultSelection windowSelection(std::vector<size_t> bands, Stride lines, Stride samples) {
    ResultSelection selection{std::move(bands), {}, samples.count(), samples.step};
    selection.pieces.resize(lines.count());
    for (size_t i = 0; i < selection.pieces.size(); ++i) {
        selection.pieces[i] = LinePiece{lines.first + i * lines.step, samples.first};
    }
    return selection;
}

void CaptureConversion::checkSelection(const ResultSelection& selection) const {
    if (selection.bands.empty() || selection.sampleCount == 0 || selection.sampleStep == 0) {
        throw std::runtime_error(
            "A selection needs at least one band and one sample, and a step "
            "of at least 1 between samples");
    }
    for (const size_t band : selection.bands) {
        if (band >= outputBands()) {
            throw std::runtime_error("Band " + std::to_string(band) + " lies outside the " +
                                     std::to_string(outputBands()) + " bands of the result");
        }
    }
    const size_t steps = selection.sampleCount - 1;
    for (const LinePiece& piece : selection.pieces) {
        if (piece.line >= height() || piece.column >= width() ||
            steps > (width() - 1 - piece.column) / selection.sampleStep) {
            throw std::runtime_error("Line " + std::to_string(piece.line) + ", " +
                                     std::to_string(selection.sampleCount) + " samples " +
                                     std::to_string(selection.sampleStep) + " apart from sample " +
                                     std::to_string(piece.column) + " lie outside " +
                                     capture_.path() + ", which holds " + std::to_string(height()) +
                                     " lines of " + std::to_string(width()) + " samples");
        }
    }
}

CaptureConversion::RowsRead CaptureConversion::rowsRead(const ResultSelection& selection) const {
    // Each result band needs its own capture band, and a ratio the one above it too.
    std::vector<size_t> read(selection.bands);
    if (derives()) {
        for (const size_t band : selection.bands) read.push_back(band + 1);
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    return {std::move(read), (selection.sampleCount - 1) * selection.sampleStep + 1};
}

std::vector<ByteRange> CaptureConversion::lineRanges(size_t firstLine, size_t lineCount) const {
    checkLines(firstLine, lineCount);
    return unionOf(capture_.lineRanges(firstLine, lineCount).ranges());
}

std::vector<ByteRange> CaptureConversion::selectionRanges(const ResultSelection& selection) const {
    checkSelection(selection);
    const RowsRead read = rowsRead(selection);
    return unionOf(capture_
                       .rowRanges(PieceRows{read.bands, selection.pieces.data(),
                                            selection.pieces.size(), read.span})
                       .ranges());
}

template <class V>
void CaptureConversion::convertSelection(const ResultSelection& selection,
                                         const typename NotDeduced<CubeExtremaOf<V>>::type* extrema,
                                         CubeViewOf<V> dest, size_t threads) const {
    // Samples worth a thread: each sample of scattered pieces is a read of memory far
    // from the last one. Threads share the file's mapping.
    constexpr size_t leastSamples = size_t{1} << 16, mostThreads = 64;
    const size_t pieces = selection.pieces.size();
    const size_t samples = pieces * selection.bands.size() * selection.sampleCount;
    const size_t shares = std::min({threads, mostThreads, pieces, samples / leastSamples});
    if (shares <= 1) return convertSelectionHere<V>(selection, extrema, dest);
    checkSelection(selection);  // once, naming the first piece outside
    runSideBySide(shares, [&](size_t k) {
        const size_t first = pieces * k / shares, end = pieces * (k + 1) / shares;
        const ResultSelection share{selection.bands,
                                    {selection.pieces.begin() + static_cast<std::ptrdiff_t>(first),
                                     selection.pieces.begin() + static_cast<std::ptrdiff_t>(end)},
                                    selection.sampleCount,
                                    selection.sampleStep};
        convertSelectionHere<V>(share, extrema, dest.from(first));
    });
}

template <class V>
void CaptureConversion::convertSelectionHere(const ResultSelection& selection,
                                             const CubeExtremaOf<V>* extrema,
                                             CubeViewOf<V> dest) const {
    const CubeExtremaOf<V>* normalizeWith = normalizingExtrema(extrema);
    checkSelection(selection);
    const RowsRead needed = rowsRead(selection);
    const std::vector<size_t>& read = needed.bands;
    const size_t span = needed.span;
    const RunHandlerOf<V> process = runSteps(normalizeWith);
    std::vector<unsigned char> scratch;
    if (!derives() && span == selection.sampleCount && read == selection.bands) {
        // The rows read are the result's own.
        capture_.readRows(PieceRows{read, selection.pieces.data(), selection.pieces.size(), span},
                          dest, scratch, process);
        return;
    }
    // Otherwise through a block of the rows read that stays in the cache.
    const auto rowOf = [&](size_t band) {
        return static_cast<size_t>(std::lower_bound(read.begin(), read.end(), band) - read.begin());
    };
    SelectedRows rows;
    for (const size_t band : selection.bands) {
        rows.lower.push_back(rowOf(band));
        if (derives()) rows.upper.push_back(rowOf(band + 1));
    }
    constexpr size_t blockBytes = size_t{512} << 10;
    const size_t pieceFloats = read.size() * span;
    const size_t blockPieces = std::max<size_t>(1, blockBytes / (pieceFloats * sizeof(V)));
    std::vector<V> block(std::min(blockPieces, selection.pieces.size()) * pieceFloats);
    const CubeViewOf<V> blockView{block.data(), span, pieceFloats};
    for (size_t done = 0; done < selection.pieces.size(); done += blockPieces) {
        const size_t count = std::min(blockPieces, selection.pieces.size() - done);
        capture_.readRows(PieceRows{read, selection.pieces.data() + done, count, span}, blockView,
                          scratch, process);
        writeSelectedRows(blockView, count, rows, selection.sampleCount, selection.sampleStep,
                          dest.from(done));
    }
}

size_t CaptureConversion::wholeThreads() const {
    // The machine's cores, at most eight (past that the disk and the memory bus gain
    // nothing), each with enough blocks of lines to be worth a thread of its own.
    constexpr size_t mostThreads = 8, leastBlocks = 16;
    const size_t byWork = height() / (leastBlocks * linesPerBlock());
    if (byWork <= 1) return 1;
    // Counted once: counting reads a file of the system's.
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({byWork, cores, mostThreads});
}

void CaptureConversion::convertLinesSideBySide(size_t threads, const CubeExtrema* extrema,
                                               CubeView dest) const {
    runSideBySide(threads, [&](size_t k) {
        const size_t first = height() * k / threads, end = height() * (k + 1) / threads;
        convertLines(first, end - first, extrema, dest.from(first));
    });
}

void CaptureConversion::convertAll(float* dest) const {
    const CubeView view{dest, height() * width(), width()};
    const size_t threads = wholeThreads();
    if (!steps_.normalize) {
        convertLinesSideBySide(threads, nullptr, view);
    } else if (const std::optional<CubeExtrema> settled = extremaFromColumnRanges(threads)) {
        // A quick pass over the stored samples, then one straight conversion.
        convertLinesSideBySide(threads, &*settled, view);
    } else {
        normalizeAll(view);
    }
}

void CaptureConversion::normalizeAll(CubeView dest) const {
    // One pass over the file: the values before normalisation go to dest (the last
    // band, when ratios follow, aside) while their extrema are found; then
    // normalisation and the ratios in memory, with the same operations in the same order.
    std::optional<ExtremaScan<float>> scan;
    if (readsStraightIntoResult()) {
        forEachBlock<float>(0, height(), nullptr, &dest, [&](InterleavedLines lines, size_t first) {
            offerTo(scan, lines, first);
        });
        normalizeValues(dest.data, outputSize(), scan->result());
        return;
    }
    std::vector<float> lastBand(derives() ? height() * width() : 0);
    const CubeView aside{lastBand.data(), 0, width()};
    forEachBlock<float>(0, height(), nullptr, nullptr, [&](InterleavedLines lines, size_t first) {
        offerTo(scan, lines, first);
        scatterBandRange(lines, 0, outputBands(), dest, first);
        if (derives()) scatterBandRange(lines, inputBands() - 1, inputBands(), aside, first);
    });
    if (derives()) {
        normalizedRatiosInPlace(dest, outputBands(), height(), width(), lastBand.data(),
                                scan->result());
    } else {
        normalizeValues(dest.data, outputSize(), scan->result());
    }
}

#define CUBELIFT_CONVERT_TO(V)                                                             \
    template void CaptureConversion::convertLines(size_t, size_t, const CubeExtremaOf<V>*, \
                                                  CubeViewOf<V>) const;                    \
    template void CaptureConversion::convertSelection(                                     \
        const ResultSelection&, const CubeExtremaOf<V>*, CubeViewOf<V>, size_t) const;
CUBELIFT_CONVERT_TO(float)
CUBELIFT_CONVERT_TO(double)
CUBELIFT_CONVERT_TO(std::uint8_t)
CUBELIFT_CONVERT_TO(std::int16_t)
CUBELIFT_CONVERT_TO(std::uint16_t)
CUBELIFT_CONVERT_TO(std::int32_t)
CUBELIFT_CONVERT_TO(std::uint32_t)
CUBELIFT_CONVERT_TO(std::int64_t)
CUBELIFT_CONVERT_TO(std::uint64_t)
#undef CUBELIFT_CONVERT_TO
template CubeExtremaOf<float> CaptureConversion::extrema(size_t) const;
template CubeExtremaOf<double> CaptureConversion::extrema(size_t) const;

namespace {

// `source`, when it holds at least one whole line.
LineSource requireLine(LineSource source, const char* what) {
    if (source.height() == 0) {
        throw std::runtime_error(std::string(what) + " " + source.path() +
                                 " holds no whole line of " + std::to_string(source.width()) +
                                 " samples x " + std::to_string(source.bands()) + " bands (" +
                                 std::to_string(source.byteSize()) + " bytes)");
    }
    return source;
}

// A raw file of at least one whole line.
LineSource openLines(const std::string& path, size_t width, size_t bands, SampleLayout layout,
                     const char* what) {
    return requireLine(LineSource(path, width, bands, std::move(layout)), what);
}

// A reference as `layout` says, or a headerless one that must hold whole lines.
LineSource openReference(const std::string& path, size_t width, size_t bands,
                         const std::optional<SampleLayout>& layout, const char* what) {
    LineSource source = openLines(path, width, bands, layout.value_or(SampleLayout{}), what);
    const size_t lineBytes = source.lineSamples() * sampleBytes(SampleType::uint16);
    if (!layout && source.byteSize() % lineBytes != 0) {
        throw std::runtime_error(std::string(what) + " " + path + " holds " +
                                 std::to_string(source.byteSize()) +
                                 " bytes, not a whole number of lines of " + std::to_string(width) +
                                 " samples x " + std::to_string(bands) +
                                 " bands of unsigned 16-bit samples (" + std::to_string(lineBytes) +
                                 " bytes each); if it is laid out otherwise, give its header");
    }
    return source;
}

void requirePresent(const std::string& path, const std::string& missingMessage) {
    if (!path.empty() && !isPresent(path)) throw std::runtime_error(missingMessage);
}

// The bytes of a conversion's capture: those memory holds, or its file opened, which
// must be there.
std::unique_ptr<const ByteSource> captureBytes(const CaptureFiles& files) {
    if (files.captureBytes) {
        const HeldFile& held = *files.captureBytes;
        return std::make_unique<HeldBytes>(files.capture, held.segments, held.size);
    }
    std::unique_ptr<const ByteSource> file = openIfPresent(files.capture);
    if (!file) {
        throw std::runtime_error(
            "Can't find the cube file. Make sure you point at the correct location.");
    }
    return file;
}

// The capture of a conversion, from `bytes`, which captureBytes gives.
LineSource openCapture(std::unique_ptr<const ByteSource> bytes, size_t width, size_t bands,
                       SampleLayout layout) {
    return requireLine(LineSource(std::move(bytes), width, bands, std::move(layout)),
                       "The capture");
}

}  // namespace

Calibration referenceCalibration(const CaptureFiles& files, size_t width, size_t bands,
                                 const CaptureLayouts& layouts) {
    const LineSource dark =
        openReference(files.dark, width, bands, layouts.dark, "The dark reference");
    const LineSource white =
        openReference(files.white, width, bands, layouts.white, "The white reference");
    return calibrationOf(dark, white);
}

CaptureConversion openConversion(const CaptureFiles& files, size_t width, size_t bands,
                                 ConversionSteps steps, SampleLayout layout,
                                 std::optional<Calibration> calibration,
                                 const CaptureCheck& check) {
    LineSource source = openCapture(captureBytes(files), width, bands, std::move(layout));
    if (check) check(source);
    return CaptureConversion(std::move(source), std::move(calibration), steps);
}
CaptureConversion openConversion(const CaptureFiles& files, size_t width, size_t bands,
                                 ConversionSteps steps, const CaptureLayouts& layouts,
                                 const CaptureCheck& check) {
    std::unique_ptr<const ByteSource> bytes = captureBytes(files);
    requirePresent(files.dark, "Can't find the dark reference file " + files.dark);
    requirePresent(files.white, "Can't find the white reference file " + files.white);
    LineSource capture = openCapture(std::move(bytes), width, bands, layouts.capture);
    if (check) check(capture);
    std::optional<Calibration> calibration;
    if (!files.dark.empty() && !files.white.empty()) {
        calibration = referenceCalibration(files, width, bands, layouts);
    }
    return CaptureConversion(std::move(capture), std::move(calibration), steps);
}
