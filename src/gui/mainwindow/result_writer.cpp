/*
 * Writes one correlation's displacement, strain and fracture fields as float TIFFs in the project
 * folder. FieldWriter holds the job, the caller's failure list and the optional formerKept flag;
 * saveCorrelationResultFiles calls its write once per field and goes on after a failed one. Each
 * write either spreads the grid over a full-image raster using the job's geometry or writes the
 * grid as it is.
 */
#include "gui/mainwindow/result_writer.h"

#include "compute/computation_types.h"
#include "gui/mainwindow/stored_results.h"
#include "images/field_rendering.h"
#include "images/image_write.h"


namespace tavro::gui {

namespace {

// Holds references to the job and to the failure list, so it must not outlive them; formerKept may
// be null.
class FieldWriter {
public:
    FieldWriter(const ResultFilesJob& job, QStringList& failures, bool* formerKept)
        : job_(job), failures_(failures), formerKept_(formerKept) {}

    // The file goes to "<sub>/<baseName><suffix>.tif". With saveFullImage and a known image size
    // the grid is spread over the whole image by expandGridToImage, where an empty raster means
    // the field did not fit its grid. On failure the path and reason are appended to the failures.
    void write(const QString& sub, const char* suffix, const std::vector<float>& field, int width, int height,
               const QByteArray& description = {}) {
        const QString relative = sub + QLatin1Char('/') + job_.baseName + QString::fromLatin1(suffix) +
                                 QStringLiteral(".tif");
        const ResultGeometry& g = job_.geometry;
        QString error;
        bool written = false;
        if (job_.saveFullImage && g.imageWidth >= 1 && g.imageHeight >= 1) {
            const std::vector<float> raster =
                expandGridToImage(field, width, height, g.imageWidth, g.imageHeight, g.roi, g.stepX, g.stepY,
                                  g.windowSizeX, g.windowSizeY, g.marginY, g.marginX);
            written = !raster.empty() &&
                      job_.projectFolder.writeFloatTiff(relative, g.imageWidth, g.imageHeight, raster, error, {},
                                                        description);
            if (raster.empty())
                error = QStringLiteral("the field does not fit its grid");
        } else {
            written = job_.projectFolder.writeFloatTiff(relative, width, height, field, error, {}, description);
        }
        if (written)
            return;
        failures_ << job_.projectFolder.failureOf(relative, error);
        // Once true it stays true, so a single name still holding a file of ours among several
        // failed writes is enough.
        if (formerKept_ && !*formerKept_)
            *formerKept_ = job_.projectFolder.holdsOwnFile(relative);
    }

private:
    const ResultFilesJob& job_;
    QStringList& failures_;
    bool* formerKept_;
};

}  // namespace

QStringList saveCorrelationResultFiles(const ResultFilesJob& job, bool* formerKept) {
    QStringList failures;
    // Reset first, so the caller's flag reflects only this call.
    if (formerKept)
        *formerKept = false;
    FieldWriter writer(job, failures, formerKept);
    // The shift goes in with the fields it completes: a project file written
    // later may never come to record it.
    for (std::size_t c = 0; c < kDisplacementSuffixes.size(); ++c)
        writer.write(kDisplacementsFolder, kDisplacementSuffixes[c], c == 0 ? job.dispX : job.dispY, job.gridWidth,
                     job.gridHeight,
                     job.rigidShift ? rigidShiftDescription(static_cast<int>(c), (*job.rigidShift)[c]) : QByteArray());
    if (job.hasStrains) {
        const StrainResult& s = job.strain;
        // Paired by index with kStrainSuffixes, so the two orders must agree.
        const std::vector<float>* fields[] = {&s.epsXX, &s.epsYY, &s.epsXY, &s.epsI, &s.epsII, &s.rotation};
        for (std::size_t i = 0; i < kStrainSuffixes.size(); ++i)
            writer.write(kStrainsFolder, kStrainSuffixes[i], *fields[i], s.gridWidth, s.gridHeight);
    }
    if (job.hasFracture) {
        const FractureResult& f = job.fracture;
        // A map its stage does not produce (the crack position of the neural
        // crack stage) is empty: no file, where writing one would fail.
        for (std::size_t i = 0; i < kFractureSuffixes.size(); ++i) {
            // kFractureRangeFields maps each suffix to its field's index in f.fields.
            const std::vector<float>& field = f.fields[static_cast<std::size_t>(kFractureRangeFields[i])];
            if (!field.empty())
                writer.write(kFractureFolder, kFractureSuffixes[i], field, f.gridWidth, f.gridHeight);
        }
    }
    return failures;
}

}  // namespace tavro::gui
