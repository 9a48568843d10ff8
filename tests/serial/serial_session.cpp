#include "serial_session.h"

#include <cstring>

void SerialSession::SetUp()
{
    ASSERT_TRUE(m_visa.load(BENCHTALK_VISA_LIBRARY)) << dlerror();
    ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
    m_instrument = std::make_unique<PtyInstrument>();
}

void SerialSession::TearDown()
{
    if (m_rm != VI_NULL) {
        visa().viClose(m_rm); // closes its sessions too
    }
    m_instrument.reset();
}

ViSession SerialSession::open(const std::string& name)
{
    const std::string resource = name.empty() ? m_instrument->resourceName() : name;
    ViSession session = VI_NULL;
    const ViStatus status = visa().viOpen(m_rm, resource.c_str(), VI_NO_LOCK, 0, &session);
    EXPECT_EQ(status, VI_SUCCESS) << resource;
    if (session != VI_NULL) {
        EXPECT_EQ(visa().viSetAttribute(session, VI_ATTR_TMO_VALUE, 1000), VI_SUCCESS);
    }
    return session;
}

ViStatus SerialSession::write(ViSession session, std::string_view bytes)
{
    ViUInt32 count = 0;
    return visa().viWrite(session, reinterpret_cast<ViConstBuf>(bytes.data()),
                          static_cast<ViUInt32>(bytes.size()), &count);
}

Read SerialSession::read(ViSession session, ViUInt32 count)
{
    std::string data(count, '\0');
    ViUInt32 got = 0;
    const ViStatus status =
        visa().viRead(session, reinterpret_cast<ViPBuf>(data.data()), count, &got);
    data.resize(got);
    return {status, data};
}

ViStatus SerialSession::set(ViSession session, ViAttr attribute, ViAttrState value)
{
    return visa().viSetAttribute(session, attribute, value);
}

std::int64_t SerialSession::get(ViSession session, ViAttr attribute, ViStatus* status)
{
    std::uint32_t slot = 0;
    const ViStatus got = visa().viGetAttribute(session, attribute, &slot);
    if (status != nullptr) {
        *status = got;
    }
    return slot;
}

std::int16_t SerialSession::getSigned16(ViSession session, ViAttr attribute)
{
    std::int16_t slot = 0x5A5A;
    EXPECT_EQ(visa().viGetAttribute(session, attribute, &slot), VI_SUCCESS);
    return slot;
}
