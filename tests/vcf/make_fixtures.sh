#!/bin/sh
# Writes the VCF and BCF fixtures of the end-to-end tests into this folder, with Debian's bcftools
# and bgzip (package tabix):   sh tests/vcf/make_fixtures.sh
# The fixtures are committed; run this again only to change them. Each is described where it is made.
set -eu
cd "$(dirname "$0")"
export LC_ALL=C

# A header: $1 the INFO and FORMAT lines, $2 the sample names, tab-separated.
header() {
    printf '##fileformat=VCFv4.2\n##contig=<ID=20,length=64444167>\n%b' "$1"
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n' "$2"
}
gt='##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
ds='##FORMAT=<ID=DS,Number=A,Type=Float,Description="Estimated ALT dose">\n'
gp='##FORMAT=<ID=GP,Number=G,Type=Float,Description="Estimated genotype probability">\n'
ap='##FORMAT=<ID=AP1,Number=A,Type=Float,Description="ALT probability, first haplotype">\n##FORMAT=<ID=AP2,Number=A,Type=Float,Description="ALT probability, second haplotype">\n'
dr2='##INFO=<ID=DR2,Number=A,Type=Float,Description="Dosage R-squared">\n'
r2='##INFO=<ID=R2,Number=1,Type=Float,Description="Estimated imputation accuracy">\n'
info='##INFO=<ID=INFO,Number=1,Type=Float,Description="IMPUTE info score">\n'
tab=$(printf '\t')

# The base study of the end-to-end tests (3 samples, 3 SNPs) as BEAGLE writes it: GT:DS:GP and
# INFO/DR2 for the population-based side, GT:GP for the family-based side. The family-based
# entry of S3 at the third SNP, 99 0 0 in the text table, is missing here.
{
    header "$gt$gp" "S1${tab}S2${tab}S3"
    printf '20\t100\trs1\tA\tG\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3\t0/1:0.1,0.8,0.1\t0/0:0.7,0.2,0.1\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\t.\tGT:GP\t1/1:0,0,1\t1/1:0,0.1,0.9\t1/1:0,0,1\n'
    printf '20\t300\trs3\tG\tA\t.\tPASS\t.\tGT:GP\t1/1:0.1,0.2,0.7\t0/1:0.2,0.6,0.2\t./.:.\n'
} >study_fam.vcf
{
    header "$dr2$gt$ds$gp" "S1${tab}S2${tab}S3"
    printf '20\t100\trs1\tA\tG\t.\tPASS\tDR2=0.9\tGT:DS:GP\t0|0:0.1:0.9,0.1,0\t0|1:1:0.25,0.5,0.25\t0|0:0.5:0.6,0.3,0.1\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\tDR2=0.5\tGT:DS:GP\t1|1:1.75:0.05,0.15,0.8\t1|1:2:0,0,1\t1|1:1.6:0.1,0.2,0.7\n'
    printf '20\t300\trs3\tG\tA\t.\tPASS\tDR2=0.8\tGT:DS:GP\t1|1:1.3:0.2,0.3,0.5\t./.:.:.\t.:.:.\n'
} >study_pop.vcf
bgzip -c study_pop.vcf >study_pop.vcf.gz
gzip -nc study_pop.vcf >study_pop.vcf.gzip
bcftools view --no-version -Ob -o study_pop.bcf study_pop.vcf
bcftools view --no-version -Ob -o study_fam.bcf study_fam.vcf
# The same study as the other programs write its R-square: minimac's R2, IMPUTE's INFO.
sed 's/DR2/R2/; s/##INFO=<ID=R2,Number=A/##INFO=<ID=R2,Number=1/' study_pop.vcf >study_pop_r2.vcf
sed 's/DR2/INFO/; s/##INFO=<ID=INFO,Number=A/##INFO=<ID=INFO,Number=1/' study_pop.vcf >study_pop_info.vcf
# Samples and SNPs that do not match the study's.
sed 's/S2\tS3$/S3\tS2/' study_pop.vcf >study_pop_samples.vcf
sed 's/S2\tS3$/S2\tS4/' study_pop.vcf >study_pop_other_samples.vcf
sed 's/^20\t200\trs2\tC\tT/20\t201\trs2\tC\tT/' study_pop.vcf >study_pop_snps.vcf
# A third record without its DR2 value.
sed 's/DR2=0.8/AF=0.3/; s/^##INFO=<ID=DR2.*$/&\n##INFO=<ID=AF,Number=A,Type=Float,Description="ALT frequency">/' \
    study_pop.vcf >study_pop_nodr2.vcf
# Cut short: the BGZF and BCF files lose their last bytes, the plain VCF the end of its last line.
size=$(wc -c <study_pop.vcf.gz)
head -c $((size - 40)) study_pop.vcf.gz >cut.vcf.gz
size=$(wc -c <study_pop.bcf)
head -c $((size - 40)) study_pop.bcf >cut.bcf
head -c -12 study_pop.vcf >cut.vcf

# Every way an entry may be given, one record each for samples H (haploid on male X), A, B and C:
# GP; a haploid GP; AP1 and AP2 only; GP incomplete, so AP1 and AP2; GT only; GT only, haploid;
# GP and GT missing; nothing at all.
{
    header "$gt$gp$ap" "H${tab}A${tab}B"
    printf '20\t10\t.\tA\tG\t.\t.\t.\tGT:GP\t1:0.25,0.75\t0/1:0.1,0.2,0.7\t1/1:0,0.05,0.95\n'
    printf '20\t20\t.\tA\tG\t.\t.\t.\tGT:AP1:AP2\t0:0.3:.\t0|1:0.1:0.8\t1|1:0.95:0.9\n'
    printf '20\t30\t.\tA\tG\t.\t.\t.\tGT:GP:AP1:AP2\t1:.:.:.\t0|0:0.5,.,0.5:0.2:0.3\t1|0:.:0.6:0.125\n'
    printf '20\t40\t.\tA\tG\t.\t.\t.\tGT\t0\t0/1\t1|1\n'
    printf '20\t50\t.\tA\tG\t.\t.\t.\tGT:GP\t.:.\t./.:.\t.|.:0.2,0.3\n'
    printf '20\t60\t.\tA\tG\t.\t.\t.\t.\t.\t.\t.\n'
} >entries.vcf
bcftools view --no-version -Ob -o entries.bcf entries.vcf

# An imputed file merged with a phased-only one: GP and DS missing for the phased-only samples.
{
    header "$dr2$gt$ds$gp" "I1${tab}I2"
    printf '20\t100\trs1\tA\tG\t.\tPASS\tDR2=0.9\tGT:DS:GP\t0|1:0.9:0.2,0.7,0.1\t0|0:0.1:0.9,0.1,0\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\tDR2=0.5\tGT:DS:GP\t1|1:1.9:0,0.1,0.9\t0|1:1:0.2,0.6,0.2\n'
} | bgzip -c >imputed.vcf.gz
{
    header "$gt" "P1${tab}P2"
    printf '20\t100\trs1\tA\tG\t.\tPASS\t.\tGT\t1|1\t0|1\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\t.\tGT\t0|0\t.|.\n'
} | bgzip -c >phased.vcf.gz
bcftools merge --no-version --no-index -Oz -o merged.vcf.gz imputed.vcf.gz phased.vcf.gz
rm imputed.vcf.gz phased.vcf.gz

# BEAGLE's default output, GT:DS without GP.
{
    header "$dr2$gt$ds" "S1${tab}S2"
    printf '20\t100\trs1\tA\tG\t.\tPASS\tDR2=0.9\tGT:DS\t0|1:0.9\t0|0:0.1\n'
} | bgzip -c >dosage.vcf.gz
# A record with two ALT alleles, the second of three.
{
    header "$gt$gp" "S1${tab}S2"
    printf '20\t100\trs1\tA\tG\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3\t0/0:1,0,0\n'
    printf '20\t150\trs9\tA\tG,T\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3,0,0,0\t0/0:1,0,0,0,0,0\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3\t0/0:1,0,0\n'
} >multiallelic.vcf
bcftools view --no-version -Ob -o multiallelic.bcf multiallelic.vcf
# Phred-scaled GP, as VCF 4.1 wrote it, at the second record of sample S2.
{
    header "$gt$gp" "S1${tab}S2"
    printf '20\t100\trs1\tA\tG\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3\t0/0:1,0,0\n'
    printf '20\t200\trs2\tC\tT\t.\tPASS\t.\tGT:GP\t0/1:0.2,0.5,0.3\t0/0:0,13,40\n'
} >phred.vcf
bcftools view --no-version -Ob -o phred.bcf phred.vcf
