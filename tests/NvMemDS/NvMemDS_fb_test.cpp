// Loading an in-memory dataset from a real Firebird query.
#include <gtest/gtest.h>

#include <replidex/NvMemDS/NvMemDS.h>
#include "support/FbTestSupport.h"

namespace replidex {
namespace {

class MemDSFbTest : public testing::FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    db_ = Connect(NewDatabaseFile("memds.fdb", 3));
    tr_ = StartTransaction(db_);
    ExecSQL(db_, tr_,
            "create table T (ID integer not null primary key, NAME varchar(12), CODE char(3), BIG bigint, "
            "PRICE numeric(15,4), RATE double precision, BORN date, SEEN timestamp, NOTE blob sub_type 1, "
            "RAW blob sub_type 0, SMALL smallint)");
    tr_->Commit();
    tr_->StartTransaction();
    auto* ins = NewQuery(db_, tr_,
                         "insert into T values (:ID, :NAME, :CODE, :BIG, :PRICE, :RATE, :BORN, :SEEN, :NOTE, :RAW, "
                         ":SMALL)");
    for (int i = 1; i <= 4; ++i) {
      ins->GetParam("ID")->SetAsInteger(i);
      ins->GetParam("NAME")->SetAsString(i == 3 ? "" : "name" + std::to_string(i));
      ins->GetParam("CODE")->SetAsString("c" + std::to_string(i));
      ins->GetParam("BIG")->SetValue(Variant(int64_t(1) << (30 + i)));
      ins->GetParam("PRICE")->SetAsString(std::to_string(i) + "2345678901.2345");
      ins->GetParam("RATE")->SetAsFloat(i / 4.0);
      ins->GetParam("BORN")->SetAsDateTime(EncodeDate(2000 + i, 1, 2));
      ins->GetParam("SEEN")->SetAsDateTime(EncodeDate(2024, 5, i) + EncodeTime(10, 11, 12, 0));
      if (i == 2) ins->GetParam("NOTE")->SetValue(Variant::Null());
      else ins->GetParam("NOTE")->SetAsString("note " + std::to_string(i));
      ins->GetParam("RAW")->SetAsString(std::string("\0\xFF", 2) + std::to_string(i));
      ins->GetParam("SMALL")->SetValue(i == 4 ? Variant::Null() : Variant(-i));
      ins->Exec();
    }
    tr_->Commit();
    tr_->StartTransaction();
  }

  TNvFbDatabase* db_ = nullptr;
  TNvFbTransaction* tr_ = nullptr;
};

TEST_F(MemDSFbTest, LoadsTheRowsAfterTheQuerysCurrentRow) {
  auto* q = NewQuery(db_, tr_, "select * from T order by ID");
  q->Exec();
  ASSERT_FALSE(q->GetEof());
  EXPECT_EQ(q->GetField("ID")->GetAsInteger(), 1);
  q->Next();  // the first row was read by someone else

  TNvMemoryData md(nullptr);
  md.AddField("LEFTOVER", ftString, 5);
  EXPECT_EQ(md.LoadFromDataSet(q), 3);
  EXPECT_TRUE(q->GetEof());
  EXPECT_EQ(md.FindField("LEFTOVER"), nullptr);
  ASSERT_EQ(md.FieldCount(), 11);
  EXPECT_EQ(md.RecordCount(), 3);
  EXPECT_EQ(md.RecNo(), 1);

  // The structure is the query's.
  EXPECT_EQ(md.FieldByName("ID")->DataType(), ftInteger);
  EXPECT_EQ(md.FieldByName("NAME")->DataType(), ftString);
  EXPECT_EQ(md.FieldByName("NAME")->Size(), 12);
  EXPECT_EQ(md.FieldByName("CODE")->DataType(), ftFixedChar);
  EXPECT_EQ(md.FieldByName("BIG")->DataType(), ftLargeint);
  EXPECT_EQ(md.FieldByName("PRICE")->DataType(), ftBCD);
  EXPECT_EQ(md.FieldByName("BORN")->DataType(), ftDate);
  EXPECT_EQ(md.FieldByName("SEEN")->DataType(), ftDateTime);
  EXPECT_EQ(md.FieldByName("NOTE")->DataType(), ftMemo);
  EXPECT_EQ(md.FieldByName("RAW")->DataType(), ftBlob);

  md.First();
  EXPECT_EQ(md.FieldByName("ID")->AsInteger(), 2);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "name2");
  EXPECT_EQ(md.FieldByName("CODE")->AsString(), "c2 ");
  EXPECT_EQ(md.FieldByName("BIG")->Value(), Variant(int64_t(1) << 32));
  EXPECT_EQ(md.FieldByName("PRICE")->AsString(), "22345678901.2345");  // exact, not through a double
  EXPECT_DOUBLE_EQ(md.FieldByName("RATE")->AsFloat(), 0.5);
  EXPECT_EQ(md.FieldByName("BORN")->AsDateTime(), EncodeDate(2002, 1, 2));
  EXPECT_EQ(md.FieldByName("SEEN")->AsString(), "2024-05-02 10:11:12");
  EXPECT_TRUE(md.FieldByName("NOTE")->IsNull());
  EXPECT_EQ(md.FieldByName("RAW")->AsString(), std::string("\0\xFF"
                                                           "2",
                                                           3));
  EXPECT_EQ(md.FieldByName("SMALL")->AsInteger(), -2);
  md.Next();
  EXPECT_EQ(md.FieldByName("ID")->AsInteger(), 3);
  EXPECT_TRUE(md.FieldByName("NAME")->IsNull());
  EXPECT_EQ(md.FieldByName("NOTE")->AsString(), "note 3");
  md.Next();
  EXPECT_EQ(md.FieldByName("ID")->AsInteger(), 4);
  EXPECT_TRUE(md.FieldByName("SMALL")->IsNull());
  EXPECT_EQ(md.FieldByName("PRICE")->Value(), Variant("42345678901.2345"));

  // A second load replaces everything and starts where the query is now.
  EXPECT_EQ(md.LoadFromDataSet(q), 0);
  EXPECT_EQ(md.RecordCount(), 0);
  EXPECT_EQ(md.FieldCount(), 11);
}

// Loading from a query that has not been executed returns 0 and keeps both fields and rows.
// CopyStructure takes over the fields without any rows.
TEST_F(MemDSFbTest, InactiveQueryChangesNothingAndStructureCopies) {
  auto* q = NewQuery(db_, tr_, "select ID, NAME from T where ID = :ID");
  TNvMemoryData md(nullptr);
  md.AddField("KEEP", ftInteger, 0);
  md.Open();
  md.AppendRecord({Variant(1)});
  EXPECT_EQ(md.LoadFromDataSet(q), 0);
  EXPECT_EQ(md.RecordCount(), 1);
  EXPECT_NE(md.FindField("KEEP"), nullptr);

  q->GetParam("ID")->SetAsInteger(3);
  q->Exec();
  // The structure is replaced while the dataset is closed, and closing also drops the row added
  // above.
  md.Close();
  md.CopyStructure(q);
  ASSERT_EQ(md.FieldCount(), 2);
  EXPECT_EQ(md.Fields(1)->FieldName(), "NAME");
  md.Open();
  EXPECT_EQ(md.RecordCount(), 0);
  md.Close();
  // CopyStructure did not advance the query, so its single row is still there to load.
  EXPECT_EQ(md.LoadFromDataSet(q), 1);
  EXPECT_EQ(md.FieldByName("ID")->AsInteger(), 3);
}

}  // namespace
}  // namespace replidex
